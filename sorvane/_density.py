"""The density method: DBSCAN seeded by the labeled samples, then the nearest class centroid (family
``quorim``)."""

from __future__ import annotations

import math
import warnings
from typing import Literal

import numpy as np
import scipy.sparse
from numpy.typing import ArrayLike
from scipy.spatial import KDTree
from sklearn.metrics import DistanceMetric
from sklearn.neighbors import BallTree
from threadpoolctl import threadpool_limits

from ._base import MINKOWSKI_POWERS, SemiSupervisedClustering
from ._holdout import DENSITY_EPS_QUANTILES
from ._interrupts import BlockSizer, interrupts_deferred
from ._nearest import search_seed
from ._parallel import resolve_n_jobs
from ._density_search import (
    APPROXIMATE_NEIGHBOURS,
    DENSITY_ALGORITHMS,
    automatic_search,
    centroid_distance,
    density_reads_float32,
    half_smallest_positive,
    k_distance_rows,
    listed_k_distance,
    listed_neighbourhoods,
    radius_reduction,
    unreduced,
)
from ._precomputed import (
    complete_from_distances,
    complete_from_graph,
    graph_neighbourhoods_within,
    kth_of_graph_rows,
    kth_of_rows,
    neighbourhoods_within,
)
from ._validation import FLOAT64_MAX, check_int, check_metric_name, check_real, check_sparse_distances
from .algorithms.src.quorim.binaries import quorim_core, quorim_postprocess
from .algorithms.src.scale.binaries import density_stages, neighbours

__all__ = ["DensityClustering", "k_distance"]


class DensityClustering(SemiSupervisedClustering):
    """Density method: DBSCAN seeded by the labeled samples, then nearest class centroid.

    Every labeled sample grows a cluster of its own class through the dense regions (samples with
    at least ``min_samples`` samples within ``eps``); clusters never absorb a sample of another
    class. Clusters that no class reached are dissolved, and every sample left without a class
    takes the class of the nearest class centroid.

    Parameters
    ----------
    eps : float, "auto" or "holdout", default="auto"
        Neighbourhood radius (inclusive). "auto" takes the lower quartile, over the samples, of
        the distance to the ``min_samples``-th nearest sample (the sample itself counted), so that
        about a quarter of the samples are dense; where duplicated samples (integer or rounded
        features) make that quartile 0, half the smallest positive distance between samples,
        which gives the same neighbourhoods: each sample's copies (see :func:`k_distance`). "holdout" chooses among the 0.1, 0.25, 0.5,
        0.75 and 0.9 quantiles of that distance the one that recovers the most held-out labels
        (see :mod:`sorvane.model_selection`), at the cost of at most 30 extra fits (5 folds per
        candidate; on a tie, one more per candidate within one held-out label of the best); its
        time is the stage "holdout selection" and the scores are ``holdout_scores_``. When some
        class has fewer than two labeled samples nothing can be held out: "auto" is used, with a
        warning.
    min_samples : int, default=5
        Smallest neighbourhood, the sample itself included, that makes a sample dense.
    metric : str, default="minkowski"
        A metric name of scikit-learn's ``DistanceMetric``, or "precomputed": ``X`` is then the
        square matrix of distances between the samples (symmetric, zero diagonal, no negative
        entry) and, for ``predict``, the distances from the new samples to the fitted ones. The
        neighbourhoods are read from its rows, ``eps="auto"`` takes the quantile from them as
        from features, and the completion measures the distance to a class centroid by the
        distances alone (for Euclidean distances the squared distance from x to the centroid of
        m samples j is the mean of D(x, j)^2 minus half the mean of D(j, j')^2 over their pairs),
        so Euclidean distances of the same data give the labels the features give, up to
        rounding. For other distances that expression measures the distance to the class mean in
        the space that embeds them (it may come out negative where no Euclidean space does).
        Time and memory grow with the square of the number of samples, as the matrix does.
        ``X`` may also be a scipy sparse neighbour graph of distances, as
        ``sklearn.neighbors.radius_neighbors_graph(mode="distance")`` or ``KNeighborsTransformer``
        write it (each sample's distance to itself stored, its value unused; checked as the tree
        cut checks it): a sample's neighbourhood is then its stored entries within ``eps`` and
        itself, so a graph that holds every pair within ``eps`` (a radius graph of radius at least
        ``eps``) gives the clusters of the full matrix. ``eps="auto"`` reads the
        ``min_samples``-th distance of the rows from the graph; a row storing fewer than
        ``min_samples - 1`` other samples counts as beyond all its stored distances, and where the
        quartile falls among such rows the fit is a ValueError (give ``eps``, or more neighbours
        per row). The completion needs the distances from a sample to every sample of every class
        and those within each class; a sample whose distances the graph does not store keeps -1,
        with a warning (the labels are then those of the full matrix wherever not -1). ``predict``
        takes the distances to the fitted samples, dense or as a sparse graph (the nearest stored
        entry of each row).
    p : int, default=2
        Minkowski power, used with ``metric="minkowski"``.
    threshold : int, default=-1
        Dissolving threshold on the class codes (the positions in ``classes_``): -1 dissolves
        only the clusters that no class reached; t > 0 dissolves the first t classes as well
        before their samples are reassigned. A threshold at or above the number of classes
        dissolves them all and leaves every sample at -1 (with a warning).
    algorithm : {"auto", "kd_tree", "brute", "approximate"}, default="auto"
        How the radius neighbourhoods (and the automatic ``eps``) are found. "kd_tree": a native
        k-d tree over all ``n_jobs`` cores; "brute": every pair by blocks of rows (in many
        dimensions screened first: for Euclidean distances from 12 features on by float32 scores
        of bounded error over spatial chunks of samples); "auto": the k-d tree below 12 features,
        brute force from there on for Euclidean distances (7-100 x faster than the tree on
        clustered and on structureless data from 12 to 384 features). The native paths serve the Minkowski family ("minkowski" with any
        ``p``, "euclidean", "l2", "manhattan", "cityblock", "l1", "chebyshev", "infinity"); for
        other metrics "auto" runs the single-threaded kernels (SciPy's k-d tree or scikit-learn's
        ball tree), and "kd_tree" or "brute" is a ValueError; with "precomputed" the matrix's rows
        are read whatever ``algorithm`` says, except that "kd_tree" (which needs features) is a
        ValueError. ``verbose`` names the path in its
        stage names. Every path decides "within ``eps``" as the single-threaded kernels do (the
        same sums in the same order against ``eps`` squared or to the power ``p``), so the
        labels are the same; only where a distance equals ``eps`` up to rounding may a pair be
        in one path's neighbourhood and not in another's (the trees also take or skip whole
        boxes on bounds that round differently), and the labels may then differ. A float32 ``X`` stays
        float32 on the Euclidean brute force from 12 features on (and "approximate"): every stage reads
        its values as doubles, so ``eps_`` and the labels are those of ``X.astype(np.float64)``, without
        that copy; the k-d tree, the brute force in fewer dimensions and the other metrics convert it.

        "approximate" (Euclidean feature vectors, with ``random_state``) is for embeddings too
        many to search exactly: the approximate ``max(min_samples - 1, 15)`` nearest neighbours of
        every sample, found as ``GraphClustering(algorithm="approximate")`` finds them, stand for
        the radius search. A sample's neighbourhood is itself and the samples within ``eps`` that
        are in its list or have it in theirs ("within" decided on the lists' float32 distances),
        and ``eps="auto"`` is the quartile of every sample's listed ``min_samples``-th distance.
        The neighbourhoods are thus part of the exact ones: fewer samples can be dense and a
        cluster the exact search joins can split (never the other way), most where more than the
        listed neighbours lie within ``eps`` or the search missed some (its recall is about 0.97
        at 100000 embeddings of 384 features). ``eps="auto"`` takes the quartile over all samples
        (the exact paths estimate it from 10000 of them above that many).
        The completion measures the class centroids exactly, from the features.
    n_jobs : int or None, default=None
        Threads for the native paths. None: the threads the process is allowed (an active
        ``joblib.parallel_config(n_jobs=...)``, else ``threadpoolctl.threadpool_limits`` and
        ``OMP_NUM_THREADS``, which joblib sets in the workers of ``GridSearchCV(n_jobs=...)``, else
        every core), as for scikit-learn's OpenMP-based estimators; not one thread, as ``n_jobs=None``
        means for scikit-learn's joblib-based ones. -1 all cores, -2 all but one, a positive number
        that many, up to the cores available.
    verbose : bool, default=False
        Print each stage with its time.
    random_state : int, numpy.random.Generator, RandomState or None, default=None
        The random draws of ``algorithm="approximate"`` (unused otherwise): an integer for
        repeatable fits; None draws a seed from NumPy's global generator.

    Attributes
    ----------
    labels_, transduction_, classes_, stage_times_, n_features_in_ : as for :class:`GraphClustering`.
    label_distributions_ : ndarray of shape (n_samples, n_classes)
        One-hot rows: a sample belongs to the cluster that reached it, or to the nearest class
        centroid, outright; the method has no degree of belief to report.
    eps_ : float
        The radius used.
    holdout_scores_ : dict
        With ``eps="holdout"``: mean holdout accuracy per candidate radius.

    Examples
    --------
    >>> import numpy as np
    >>> from sorvane import DensityClustering
    >>> X = np.array([[0.0, 0.1], [0.2, 0.0], [0.1, 0.3], [5.0, 5.1], [5.2, 4.9], [4.9, 5.0]])
    >>> model = DensityClustering(min_samples=2).fit(X, [0, -1, -1, -1, 1, -1])
    >>> model.labels_
    array([0, 0, 0, 1, 1, 1])
    >>> round(model.eps_, 3)
    0.162
    >>> model.predict([[4.0, 4.0]]), model.predict_proba([[4.0, 4.0]])
    (array([1]), array([[0., 1.]]))
    >>> model.score(X, [0, 0, 0, 1, 1, 1])
    1.0
    >>> DensityClustering(min_samples=2).fit_predict(X, [0, -1, -1, -1, 1, -1])
    array([0, 0, 0, 1, 1, 1])
    """

    _method_name = "density method"
    _takes_neighbour_graph = True
    # Distances in float64; the post-processing sums every column for the class centroids.
    _distance_limits = (FLOAT64_MAX, True)
    _size_params = ("min_samples",)
    _holdout_parameter = "eps"

    def _holdout_fallback(self, X):
        """The default eps: None, which the fit resolves as "auto"."""
        return None

    def _holdout_candidates(self, X, params):
        """The 0.1, 0.25, 0.5, 0.75 and 0.9 quantiles of the samples' distances to their
        ``min_samples``-th nearest sample, without repeats."""
        if params["algorithm"] == "approximate":
            _, distances = self._approximate_lists(X, params["min_samples"])
            eps = [listed_k_distance(distances, params["min_samples"], q) for q in DENSITY_EPS_QUANTILES]
            return sorted(set(eps), key=eps.index)
        eps = []
        for q in DENSITY_EPS_QUANTILES:  # ascending
            try:
                eps.append(k_distance(X, params["min_samples"], params["metric"], params["p"], quantile=q,
                                      algorithm=params["algorithm"], n_jobs=self._threads()))
            except ValueError:
                if not (scipy.sparse.issparse(X) and eps):
                    raise
                break  # a neighbour graph too short for this quantile and those above it
        return sorted(set(eps), key=eps.index)

    eps_: float
    holdout_scores_: dict[float, float]

    def __init__(
        self,
        eps: float | Literal["auto", "holdout"] = "auto",
        min_samples: int = 5,
        metric: str = "minkowski",
        p: int = 2,
        threshold: int = -1,
        algorithm: Literal["auto", "kd_tree", "brute", "approximate"] = "auto",
        n_jobs: int | None = None,
        verbose: bool = False,
        random_state: object = None,
    ) -> None:
        self.eps = eps
        self.min_samples = min_samples
        self.metric = metric
        self.p = p
        self.threshold = threshold
        self.algorithm = algorithm
        self.n_jobs = n_jobs
        self.verbose = verbose
        self.random_state = random_state

    def _checked_params(self, X, codes, classes):
        min_samples = check_int("min_samples", self.min_samples, 1)
        metric = check_metric_name(self.metric)
        p = check_int("p", self.p, 1)
        threshold = check_int("threshold", self.threshold, -1)
        if threshold >= len(classes):
            warnings.warn(
                f"threshold={threshold} dissolves every class (y has {len(classes)}, codes 0 to {len(classes) - 1}): "
                "no class is left to take the samples, and every sample keeps the label -1",
                UserWarning,
                stacklevel=3,
            )
        if metric == "precomputed":
            # The completion sums squared distances over whole classes.
            largest = float(X.max()) if X.size else 0.0
            if largest > math.sqrt(FLOAT64_MAX / max(X.shape[0], 1)):
                raise ValueError(
                    f"X's scale does not fit the distance computation of DensityClustering: the given distances "
                    f"reach {largest:.3g}, and the sum of their squares over {X.shape[0]} samples (for the class "
                    "centroids) overflows 64-bit floats. Scale the distances"
                )
        else:
            try:
                DistanceMetric.get_metric(metric, **({"p": p} if metric == "minkowski" else {}))
            except (ValueError, TypeError) as error:
                raise ValueError(f"metric {metric!r} is not usable: {error}") from error
            if not (metric == "minkowski" and p == 2) and metric not in BallTree.valid_metrics:
                raise ValueError(f"metric {metric!r} is not supported by the ball tree of the density method")
        if isinstance(self.eps, str):
            if self.eps not in ("auto", "holdout"):
                raise ValueError(f"eps must be a positive number, 'auto' or 'holdout', got {self.eps!r}")
            eps = None if self.eps == "auto" else "holdout"
        else:
            eps = check_real("eps", self.eps)
            if not eps > 0:
                raise ValueError(f"eps must be a positive number, 'auto' or 'holdout', got {self.eps!r}")
        algorithm = self.algorithm
        if algorithm not in DENSITY_ALGORITHMS:
            raise ValueError(f"algorithm must be one of {', '.join(map(repr, DENSITY_ALGORITHMS))}, got {algorithm!r}")
        search = radius_reduction(metric, p)
        if algorithm == "approximate":
            if search is None or search[0] not in ("grouped_squares", "squares"):
                raise ValueError(
                    f"algorithm='approximate' finds Euclidean neighbours of feature vectors, not metric={metric!r}"
                    + ("" if metric == "precomputed" else f" with p={p}" if metric == "minkowski" else "")
                    + ": use algorithm='auto'"
                )
        elif metric == "precomputed":
            if algorithm == "kd_tree":
                raise ValueError(
                    "algorithm='kd_tree' needs feature vectors, not metric='precomputed': with a distance matrix "
                    "the neighbourhoods are read from its rows (algorithm='auto' or 'brute')"
                )
            algorithm = "precomputed"
        elif algorithm == "auto":
            algorithm = automatic_search(search, X.shape[1])
        elif search is None:
            raise ValueError(
                f"algorithm={algorithm!r} serves the Minkowski family of metrics only, not metric={metric!r}: "
                "use algorithm='auto'"
            )
        self._threads()  # n_jobs checked before any work
        return {
            "eps": eps, "min_samples": min_samples, "metric": metric, "p": p, "threshold": threshold,
            "algorithm": algorithm, "search": search, "completion": centroid_distance(metric, p),
        }

    def _query_p(self):
        return self.p if self.metric == "minkowski" else MINKOWSKI_POWERS.get(self.metric, 2)

    def _keeps_float32(self, X):
        return density_reads_float32(self.algorithm, self.metric, self.p, X)

    def _run(self, X, codes, params):
        if params["algorithm"] == "precomputed":
            return self._run_on_distances(X, codes, params)
        if params["algorithm"] == "approximate":
            return self._run_approximate(X, codes, params)
        eps = params["eps"]
        algorithm = params["algorithm"]
        tree = None
        if algorithm == "kd_tree":
            # One tree for the automatic eps and the clustering's radius search.
            with self._stage(f"kd tree ({self._threads()} threads)"):
                tree = density_stages.kd_tree(X, params["search"][0], self._threads(), self._progress("kd tree"))
        if eps is None:
            with self._stage("auto eps"):
                eps = _k_distance_of_features(
                    X, params["min_samples"], params["metric"], params["p"], 0.25, params["algorithm"],
                    self._threads(), tree,
                )
        if isinstance(self.eps, str):  # "auto" or "holdout": a radius taken from the data
            self._check_radius(X, eps, params)
        self.eps_ = eps
        labels = codes.astype(np.int32)
        if algorithm is None or params["completion"] is None:
            X = np.require(X, requirements="W")  # the library-metric kernels take writable buffers only
        if algorithm is None:
            with self._stage("quorim_main"):
                clusters = quorim_core.quorim_main(X, eps, params["min_samples"], labels, params["metric"], params["p"])
        else:
            reduction, power = params["search"]
            threads = self._threads()
            # Each thread runs its own matrix products: BLAS itself stays on one thread.
            with self._stage(f"clusters ({algorithm}, {threads} threads)"), threadpool_limits(1, user_api="blas"):
                clusters = density_stages.cluster(
                    X, eps, params["min_samples"], labels, reduction, power, algorithm, threads,
                    self._progress("clusters"), tree=tree,
                )
            del tree  # its copy of the rows is not needed by the completion
        if params["completion"] is None:
            with self._stage("quorim_postprocess"):
                return quorim_postprocess.quorim_postprocess(X, clusters, params["metric"], params["p"], params["threshold"])
        distance, power = params["completion"]
        with self._stage("completion"):
            return density_stages.complete(
                X, clusters, distance, power, params["threshold"], self._threads(), self._progress("completion")
            )


    def _check_radius(self, X, eps, params):
        """Refuse a radius taken from the data whose reduced form (eps squared, or to the power p)
        underflows: the kernels compare sums of powered differences with it, and below the smallest
        normal float those sums round to a few values or to 0 (standardised blobs with p=300: the
        samples' distances to their neighbours all came out 0, accuracy 0.53 without an error).

        Such a radius comes from distances whose sums underflowed, or from samples all at one
        position (which the radius then joins, as meant): told apart by the largest coordinate
        difference, which takes no power. A radius the caller gives is taken as given: below every
        distance between distinct samples it joins the copies of a sample only.
        """
        if params["search"] is None:
            return
        reduction, power = params["search"]
        exponent = {"grouped_squares": 2.0, "squares": 2.0, "powers": power}.get(reduction, 1.0)
        smallest = float(np.finfo(np.float64).smallest_normal)
        reduced = eps**exponent
        if reduced >= smallest:
            return
        advice = ("Use a smaller p or scale the features up" if exponent > 2
                  else "Scale the features up (standardised features have distances near 1)")
        spread = k_distance(X, params["min_samples"], "chebyshev", quantile=0.25, algorithm="kd_tree",
                            n_jobs=self._threads())
        if spread <= smallest:
            return  # every sample at one position: the radius joins them and nothing else
        raise ValueError(
            f"the samples' distances to their nearest samples (min_samples={params['min_samples']}; largest "
            f"coordinate difference about {spread:.3g}) cannot be measured by the density method: it sums "
            f"differences to the power {exponent:g}, and {spread:.3g}**{exponent:g} is below the smallest normal "
            f"64-bit float ({smallest:.3g}), so the sums round to a few values or to 0. {advice}"
        )

    def _approximate_lists(self, X, min_samples):
        """Each sample's approximate ``max(min_samples - 1, 15)`` nearest neighbours: (n, k) int64 indices
        and float32 distances, nearest first."""
        with self._stage("neighbour search (approximate)"):
            seed = search_seed(self.random_state)
            k = min(max(min_samples - 1, APPROXIMATE_NEIGHBOURS), X.shape[0] - 1)
            return neighbours.approximate_kneighbors(X, k, self._threads(), seed, self._progress("neighbour search"))

    def _run_approximate(self, X, codes, params):
        """The method on neighbourhoods read from approximate neighbour lists (see ``algorithm``)."""
        n = X.shape[0]
        if n == 1:
            indices, distances = np.empty((1, 0), dtype=np.int64), np.empty((1, 0), dtype=np.float32)
        else:
            indices, distances = self._approximate_lists(X, params["min_samples"])
        eps = params["eps"]
        if eps is None:
            eps = listed_k_distance(distances, params["min_samples"], 0.25)
        self.eps_ = eps
        with self._stage("neighbourhoods (approximate)"):
            offsets, members = listed_neighbourhoods(indices, distances, eps)
        del indices, distances
        with self._stage("clusters (approximate)"):
            clusters = density_stages.expand(
                offsets, members, params["min_samples"], codes.astype(np.int32), self._progress("clusters")
            )
        del offsets, members
        distance, power = params["completion"]
        with self._stage("completion"):
            return density_stages.complete(
                X, clusters, distance, power, params["threshold"], self._threads(), self._progress("completion")
            )

    def _run_on_distances(self, D, codes, params):
        """The method over a distance matrix: neighbourhoods from its rows, the same expansion, and
        the centroid completion expressed by distances alone."""
        eps = params["eps"]
        if eps is None:
            with self._stage("auto eps"):
                eps = k_distance(D, params["min_samples"], "precomputed", quantile=0.25)
        self.eps_ = eps
        graph = scipy.sparse.issparse(D)
        with self._stage("neighbourhoods (precomputed)"):
            offsets, neighbours = (graph_neighbourhoods_within if graph else neighbourhoods_within)(D, eps)
        with self._stage("clusters (precomputed)"):
            clusters = density_stages.expand(
                offsets, neighbours, params["min_samples"], codes.astype(np.int32), self._progress("clusters")
            )
        del offsets, neighbours
        with self._stage("completion (precomputed)"):
            if not graph:
                return complete_from_distances(D, clusters, params["threshold"])
            labels, unmeasured = complete_from_graph(D, clusters, params["threshold"])
        if unmeasured:
            warnings.warn(
                f"{unmeasured} of {labels.shape[0]} samples keep the label -1: no cluster reached them, and the "
                "neighbour graph does not store the distances the class centroids are measured by (from each "
                "of them to every sample of every class, and between the samples of each class); the full "
                "distance matrix, or the features, completes them",
                UserWarning, stacklevel=4,
            )
        return labels


def k_distance(
    X: ArrayLike,
    k: int,
    metric: str = "minkowski",
    p: float = 2,
    quantile: float = 0.5,
    algorithm: Literal["kd_tree", "brute"] | None = None,
    n_jobs: int | None = None,
) -> float:
    """The ``quantile`` of the samples' distances to their ``k``-th nearest sample (itself counted).

    A sample whose distance is at most this radius has ``k`` samples within it; used to derive
    the density method's ``eps`` from the data. ``k`` is clipped to the number of samples.

    Where duplicated samples make the quantile 0 (at least that share of the samples has ``k - 1``
    copies), the neighbourhoods of radius 0 are the samples' copies, and so are those of every
    radius below the smallest positive distance between two samples: half of that distance is
    returned (0.5 on features rounded to whole numbers), or the smallest positive float when all
    samples lie at one position. Above
    10000 samples the quantile is estimated from 10000 of them (a fixed choice, the same on every
    call; NumPy's global random state is not touched).

    Parameters
    ----------
    X : array-like of shape (n_samples, n_features), or (n_samples, n_samples)
        The samples, or with ``metric="precomputed"`` the square matrix of distances between them
        or a sparse neighbour graph of distances (as for :class:`DensityClustering`; a row that
        stores fewer than ``k - 1`` other samples counts as beyond all its stored distances, and a
        quantile that falls among such rows is a ValueError).
    k : int
        Which nearest sample, the sample itself counted as the first.
    metric : str, default="minkowski"
        Distance name, as for :class:`DensityClustering` ("precomputed" included).
    p : float, default=2
        Power of the Minkowski distance.
    quantile : float, default=0.5
        Which quantile of the distances, in [0, 1].
    algorithm : {"kd_tree", "brute"} or None, default=None
        "kd_tree" or "brute" finds the distances natively on ``n_jobs`` threads for the Minkowski
        family of metrics ("minkowski" with any ``p``, "euclidean", "manhattan", "chebyshev" and
        their other names), with the same values as SciPy's k-d tree (scikit-learn's ball tree for
        the metric names), bit for bit; otherwise (and with None) that tree, or scikit-learn's ball
        tree for other metrics, finds them. The library queries run in pieces of about 0.1 s, with
        Ctrl-C held back while a piece runs (SciPy's query runs threads of its own, which must not
        be left running).
        With "brute", Euclidean distances and at least 12 features, a float32 ``X`` is read as it is
        (the values of ``X.astype(np.float64)``, without that copy); otherwise it is converted.
    n_jobs : int or None, default=None
        Threads for the native search and SciPy's query, as the estimators' ``n_jobs``.

    Returns
    -------
    radius : float
    """
    if metric == "precomputed" and scipy.sparse.issparse(X):
        return _graph_k_distance(check_sparse_distances(X), k, quantile)
    single = algorithm == "brute" and getattr(X, "dtype", None) == np.float32 and density_reads_float32(algorithm, metric, p, X)
    X = np.ascontiguousarray(X, dtype=np.float32 if single else np.float64)
    return _k_distance_of_features(X, k, metric, p, quantile, algorithm, n_jobs)


def _k_distance_of_features(X, k, metric, p, quantile, algorithm, n_jobs, tree=None):
    """``k_distance`` of a C-contiguous float64 ``X`` (features, or a dense distance matrix; float32
    features where ``density_reads_float32``); ``tree``: a ``density_stages.kd_tree`` over ``X`` for the
    native k-d tree search."""
    k = max(1, min(int(k), X.shape[0]))
    rows = k_distance_rows(X.shape[0])
    queries = X[rows] if len(rows) < X.shape[0] else X
    search = None if metric == "precomputed" else radius_reduction(metric, p)
    if metric == "precomputed":
        distances = kth_of_rows(X, rows, k)
    elif algorithm == "brute" and automatic_search(search, X.shape[1]) == "brute":
        squared = density_stages.kth_distance_of_rows(X, k, rows.astype(np.int64), search[0], 2.0, resolve_n_jobs(n_jobs))
        distances = np.sqrt(squared)
    elif algorithm is not None and search is not None:
        reduction, power = search
        with threadpool_limits(1, user_api="blas"):
            reduced = density_stages.kth_distance(
                X, k, np.ascontiguousarray(queries), reduction, power, algorithm, resolve_n_jobs(n_jobs), tree=tree
            )
        distances = unreduced(reduced, reduction, power)
    else:
        distances = _library_kth_distances(X, queries, k, metric, p, n_jobs)
    radius = float(np.quantile(distances, quantile))
    if radius > 0:
        return radius
    # Duplicated samples (integer or rounded features) put the k-th nearest sample of so many at
    # distance 0 that the quantile is 0: the neighbourhoods it stands for are the samples' copies.
    # Every radius below the smallest positive distance gives exactly those; take half of it
    # rather than a radius that underflows.
    return _smallest_positive_distance(X, metric, p, n_jobs) / 2


def _graph_k_distance(G, k, quantile):
    """``k_distance`` of a checked neighbour graph: rows that store fewer than ``k - 1`` other samples
    count as beyond every stored distance, and a quantile that falls among them is a ValueError."""
    n = G.shape[0]
    k = max(1, min(int(k), n))
    rows = k_distance_rows(n)
    distances = kth_of_graph_rows(G, rows, k)
    with np.errstate(invalid="ignore"):
        radius = float(np.quantile(distances, quantile))
    if not np.isfinite(radius):
        short = int(np.count_nonzero(~np.isfinite(distances)))
        raise ValueError(
            f"with metric='precomputed', the {quantile:g} quantile of the distances to the {k}-th nearest sample "
            f"(min_samples) lies beyond what the neighbour graph X stores: {short} of the {len(rows)} rows read "
            f"store fewer than {k - 1} other samples. Give eps, or a graph of at least {k - 1} neighbours per row "
            f"(KNeighborsTransformer(n_neighbors={k - 1}))"
        )
    if radius > 0:
        return radius
    return half_smallest_positive(G.data[G.indices != np.repeat(np.arange(n), np.diff(G.indptr))])


def _smallest_positive_distance(X, metric, p, n_jobs):
    """The smallest positive distance between two samples (the smallest positive float, doubled,
    when all samples lie at one position)."""
    if metric == "precomputed":
        positive = X[X > 0]
        smallest = float(positive.min()) if positive.size else 0.0
    else:
        distinct = np.unique(X, axis=0)
        if distinct.shape[0] < 2:
            smallest = 0.0
        else:
            others = _library_kth_distances(distinct, distinct, 2, metric, p, n_jobs)
            others = others[others > 0]  # metrics where distinct rows may lie at 0 (cosine)
            smallest = float(others.min()) if others.size else 0.0
    return smallest if smallest > 0 else 2 * float(np.finfo(np.float64).tiny)


def _library_kth_distances(X, queries, k, metric, p, n_jobs):
    """The ``k``-th nearest distances of ``queries`` by SciPy's k-d tree ("minkowski") or scikit-learn's
    ball tree, in pieces that Ctrl-C may end (see ``interrupts_deferred``)."""
    tree = KDTree(X) if metric == "minkowski" else BallTree(X, metric=metric)
    workers = resolve_n_jobs(n_jobs)
    distances = np.empty(queries.shape[0], dtype=np.float64)
    with interrupts_deferred() as deliver:
        for start, stop in BlockSizer().pieces(queries.shape[0]):
            if metric == "minkowski":
                distances[start:stop] = tree.query(queries[start:stop], k=[k], p=p, workers=workers)[0][:, 0]
            else:
                distances[start:stop] = tree.query(queries[start:stop], k=k)[0][:, -1]
            deliver()
    return distances
