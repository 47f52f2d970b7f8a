"""The graph method: labels spread over the mutual k-nearest-neighbour graph (family ``velmar``)."""

from __future__ import annotations

import numbers
import warnings
from contextlib import contextmanager
from itertools import chain
from operator import itemgetter
from typing import Literal

import numpy as np

from ._base import SemiSupervisedClustering
from ._conventions import one_hot
from ._holdout import GRAPH_K_CANDIDATES
from ._nearest import reads_float32, search_algorithm, search_seed
from ._parallel import limit_blas_threads
from ._validation import check_int, check_real
from .algorithms.src.scale.binaries import graph_stages, neighbours
from .algorithms.src.velmar.binaries import velmar_bfs, velmar_connect

__all__ = ["GraphClustering"]

# The neighbour count when none is given (fewer on data of at most this many samples).
DEFAULT_K = 10


class GraphClustering(SemiSupervisedClustering):
    """Graph method: labels spread over the mutual k-nearest-neighbour graph.

    Builds the mutual k-nearest-neighbour graph of the samples (Euclidean), keeps the edges that
    lie on shortest two-step routes to the labeled samples, links every component without a
    labeled sample to a labeled one through real nearest-neighbour edges, and propagates the
    labels with inverse-square-distance votes.

    Parameters
    ----------
    k : int, "holdout" or None, default=None
        Neighbours per sample; must be below the number of samples. None: 10, or
        ``n_samples - 1`` on data of at most 10 samples. "holdout": the one of 5, 10, 15, 25
        and 40 (below the number of samples) that recovers the most held-out labels (see
        :mod:`sorvane.model_selection`), at the cost of at most 30 extra fits (5 folds per
        candidate; on a tie, one more per candidate within one held-out label of the best); its
        time is the stage "holdout selection" and the scores are ``holdout_scores_``. When some class has
        fewer than two labeled samples nothing can be held out: the default is used, with a
        warning.
    max_iterations : int, default=50000
        Most propagation sweeps.
    tolerance : float, default=1e-3
        Propagation stops when a sweep changes no score by this much; >= 0 (0 runs all
        ``max_iterations`` sweeps). Above 1 it can stop before every reachable sample is labeled.
    verbose : bool, default=False
        Print each stage with its time, and progress within long stages every few seconds.
    algorithm : {"auto", "kd_tree", "brute", "approximate"}, default="auto"
        How the k nearest neighbours are found; the first three find the exact neighbours and give
        the same graph and labels. "approximate" finds most of them by nearest-neighbour descent
        (neighbours of neighbours are likely neighbours; no index to build, memory in proportion
        to the samples), for embeddings too many to search exactly (the exact search grows with
        the square of the samples): on unit-normalised Gaussian mixtures in 384 dimensions it
        found 98% of the true neighbours at 20000 samples, and the labels agreed with the exact
        path's on nearly all samples. The same ``random_state`` gives the same result whatever
        ``n_jobs``; ``predict`` is unchanged (the nearest fitted sample, exactly). A float32 ``X``
        stays float32 on this path (every stage reads its values as doubles): the same labels as
        for float64 ``X`` of the same values, with no float64 copy: the fit holds ``X``, a
        float32 copy of it and about 1.2 KB per sample (3.8 GB at a million samples of 384
        features once the search had started). "kd_tree" searches a k-d tree (fastest in up to 4 or 5
        dimensions), "brute" compares samples block by block, passing over blocks too far away
        to matter (faster from 5 or 6 dimensions on), "auto" picks by the number of features
        and samples. "brute" (and "auto" where it picks it) keeps a float32 ``X`` float32 too, with
        the labels of a float64 ``X`` of the same values; "kd_tree" works on a float64 copy. Neighbours at equal distance are ranked by sample index; the single-threaded
        ``nearmesh.mutual_knn`` may rank them in another order, so on data with distance ties
        the samples kept for the k-th place, and with them the graph, may differ from its.
    n_jobs : int or None, default=None
        Threads for the native loops (BLAS included). None: the threads the process is allowed (an active
        ``joblib.parallel_config(n_jobs=...)``, else ``threadpoolctl.threadpool_limits`` and
        ``OMP_NUM_THREADS``, which joblib sets in the workers of ``GridSearchCV(n_jobs=...)``, else
        every core), as for scikit-learn's OpenMP-based estimators; not one thread, as ``n_jobs=None``
        means for scikit-learn's joblib-based ones. -1 all cores, -2 all but one, a positive number
        that many, up to the cores available.
    backend : None, "dask", distributed.Client or sorvane.distributed.DaskBackend, default=None
        Where the two heavy stages run (the neighbour search, by blocks of query rows, and the
        informative-edge selection, by blocks of labeled samples). None: here, on ``n_jobs``
        threads. A Dask client, "dask" (the current default client) or a ``DaskBackend`` (a client
        and the task sizes): as tasks on that Dask cluster, with the rest of the fit here; the
        labels are the same. Needs the extra ``sorvane[dask]``. Use "dask" or a ``DaskBackend``
        without a client where the estimator is cloned or pickled: a client object cannot be
        copied. See docs/distributed.md.
    random_state : int, numpy.random.Generator, RandomState or None, default=None
        The random draws of ``algorithm="approximate"`` (unused otherwise): an integer for
        repeatable fits; None draws a seed from NumPy's global generator.

    Attributes
    ----------
    labels_ : ndarray of shape (n_samples,)
        The completed labelling in the caller's class values. A sample that could not be linked
        to any labeled sample holds -1, which is not a class (not in ``classes_``): see Notes.
    transduction_ : ndarray of shape (n_samples,)
        The same array as ``labels_`` (scikit-learn's name for it).
    classes_ : ndarray
        The sorted class values; whole-number float classes become integers.
    label_distributions_ : ndarray of shape (n_samples, n_classes)
        Degree of belief per class (columns in the order of ``classes_``): the propagation's
        inverse-square-distance votes for each sample, normalised to sum to 1; one-hot for a
        given label; all zeros for a sample left at -1. ``predict_proba`` gives the row of the
        nearest fitted sample.
    k_ : int
        The k used (the one chosen with ``k="holdout"``).
    n_iter_ : int
        Propagation sweeps run (the last one found nothing left to change, unless
        ``max_iterations`` ran out first).
    holdout_scores_ : dict
        With ``k="holdout"``: mean holdout accuracy per candidate k.
    stage_times_ : dict
        Seconds per stage of the last fit (with "holdout selection" when it ran), and their
        total.
    n_features_in_ : int
        Number of features of the ``X`` given to ``fit``.

    Notes
    -----
    Samples left unreached. A sample whose component of the graph has no nearest-neighbour path
    to a labeled sample (or that propagation stopped short of, with ``max_iterations`` or a
    ``tolerance`` above 1) gets no class: ``fit`` warns, saying how many and why, and
    ``labels_`` holds -1 for it, in an integer array; with string classes ``labels_`` is then an
    object array of the class strings and the integer -1. ``predict`` answers -1 for a new sample
    whose nearest fitted sample is such a one, ``predict_proba`` a row of zeros, and ``score``
    counts it as a miss. A larger ``k`` links more of the graph; ``TreeCutClustering`` labels
    every sample.

    Feature vectors only. The method takes no precomputed distances, dense or as a sparse
    neighbour graph: its informative-edge stage picks, for every sample and every labeled
    sample, the neighbour on the shortest two-step route to it, and so measures the distance from
    every sample to every labeled sample, which a neighbour graph does not hold (and the copies
    of a sample are found by their features). A square sparse ``X`` is refused with a
    ``TypeError`` that names the methods that take a graph: :class:`PoissonClustering`,
    :class:`TreeCutClustering` and :class:`DensityClustering` with ``metric="precomputed"``.

    Duplicated samples (integer or rounded features). Samples at one position are one point of
    the graph, so that copies do not fill each other's neighbour lists: the graph is built on
    the distinct positions (``k`` at most their number less one; ``k_`` says which k), a
    position takes the class most of its labeled copies were given (on a tie, the first in
    ``classes_``), and every copy takes its position's label, except that a labeled copy keeps
    its own. On data without copies nothing changes.

    Examples
    --------
    >>> import numpy as np
    >>> from sorvane import GraphClustering
    >>> X = np.array([[0.0, 0.1], [0.2, 0.0], [0.1, 0.3], [5.0, 5.1], [5.2, 4.9], [4.9, 5.0]])
    >>> y = np.array(["small", -1, -1, -1, "large", -1], dtype=object)
    >>> model = GraphClustering(k=2).fit(X, y)
    >>> model.labels_
    array(['small', 'small', 'small', 'large', 'large', 'large'], dtype='<U5')
    >>> model.classes_
    array(['large', 'small'], dtype='<U5')
    >>> model.predict([[4.0, 4.0], [0.5, 0.5]])
    array(['large', 'small'], dtype='<U5')
    >>> model.predict_proba([[4.0, 4.0]])
    array([[1., 0.]])
    >>> model.score(X, ["small", "small", "small", "large", "large", "large"])
    1.0
    >>> GraphClustering(k=2).fit_predict(X, y)
    array(['small', 'small', 'small', 'large', 'large', 'large'], dtype='<U5')
    """

    _method_name = "graph method"

    def _graph_advice(self):
        return (
            "The graph method takes no neighbour graph of distances: its informative-edge stage measures the "
            "distance from every sample to every labeled sample, which such a graph does not hold. "
            "PoissonClustering, TreeCutClustering and DensityClustering take one with metric='precomputed'"
        )
    _size_params = ("k",)
    _holdout_parameter = "k"
    _reported_params = ("k",)

    def _holdout_fallback(self, X):
        """The default k: 10, below the number of samples."""
        return min(DEFAULT_K, X.shape[0] - 1)

    def _holdout_candidates(self, X, params):
        """k of 5, 10, 15, 25 and 40, those below the number of samples."""
        values = [k for k in GRAPH_K_CANDIDATES if k < X.shape[0]]
        return values or [X.shape[0] - 1]

    def _label_distributions(self, codes, n_classes):
        """The propagation's votes: per sample, each class's share of the inverse-square-distance
        votes that labeled it (one-hot for a given label, zeros for a sample left at -1)."""
        votes = self.__dict__.pop("_votes", None)  # left by the propagation stage; kept once, here
        if votes is None:
            return super()._label_distributions(codes, n_classes)
        return np.asarray(votes, dtype=np.float64).reshape(-1, n_classes)

    k_: int
    n_iter_: int
    holdout_scores_: dict[int, float]

    def __init__(
        self,
        k: int | Literal["holdout"] | None = None,
        max_iterations: int = 50000,
        tolerance: float = 1e-3,
        verbose: bool = False,
        algorithm: Literal["auto", "kd_tree", "brute", "approximate"] = "auto",
        n_jobs: int | None = None,
        backend: object = None,
        random_state: object = None,
    ) -> None:
        self.k = k
        self.max_iterations = max_iterations
        self.tolerance = tolerance
        self.verbose = verbose
        self.algorithm = algorithm
        self.n_jobs = n_jobs
        self.backend = backend
        self.random_state = random_state

    def _checked_params(self, X, codes, classes):
        n = X.shape[0]
        if isinstance(self.k, str) and self.k != "holdout":
            raise ValueError(f"k must be a positive integer, 'holdout' or None, got {self.k!r}")
        if self.k is None or isinstance(self.k, str):
            if n < 2:  # no k at all would do
                raise ValueError(f"the graph method needs at least 2 samples (n_samples={n})")
            k = "holdout" if self.k is not None else self._holdout_fallback(X)
        else:
            if isinstance(self.k, (bool, np.bool_)) or not isinstance(self.k, numbers.Integral):
                raise TypeError(f"k must be a positive integer, 'holdout' or None, got {type(self.k).__name__}")
            k = check_int("k", self.k, 1)
            if k >= n:
                raise ValueError(f"k={k} must be below the number of samples (n_samples={n})")
        max_iterations = check_int("max_iterations", self.max_iterations, 0, 2**63 - 1)
        tolerance = check_real("tolerance", self.tolerance)
        if tolerance < 0:
            raise ValueError(f"tolerance must be >= 0 (0 runs all max_iterations sweeps), got {tolerance}")
        algorithm = self._search_algorithm(X)
        self._threads()  # n_jobs checked up front
        self._backend()  # and backend (with Dask installed and a client to use)
        return {"k": k, "max_iterations": max_iterations, "tolerance": tolerance, "algorithm": algorithm}

    def _keeps_float32(self, X):
        return reads_float32(self.algorithm, X)

    def _search_algorithm(self, X):
        """The neighbour search for ``X``: ``algorithm``, with "auto" resolved."""
        if isinstance(self.algorithm, str) and self.algorithm == "approximate":
            return "approximate"
        return search_algorithm(self.algorithm, *X.shape)

    def _backend(self):
        """The Dask cluster for the heavy stages (a checked ``DaskBackend``), or None to run them here."""
        if self.backend is None:
            return None
        from .distributed import resolve_backend

        return resolve_backend(self.backend)

    def _neighbour_graph(self, X, k, cluster=None):
        """The mutual k-nearest-neighbour graph of ``X`` and the k-nearest-neighbour tables (the search
        here, or as tasks on the Dask ``cluster``).

        Returns ``(indptr, neighbours, weights, knn_indices, knn_distances)``: the graph in
        compressed rows (list i is ``neighbours[indptr[i]:indptr[i + 1]]``, int64, with float32
        ``weights``), the same lists as ``nearmesh.mutual_knn``'s graph pair, and its (n, k)
        int64 and float32 neighbour tables, nearest first.
        """
        algorithm = self._search_algorithm(X)
        threads = self._threads()
        progress = self._progress(f"neighbour search ({algorithm})")
        if algorithm == "approximate":
            seed = search_seed(self.random_state)
            knn_indices, knn_distances = neighbours.approximate_kneighbors(X, k, threads, seed, progress)
        elif cluster is not None:
            knn_indices, knn_distances = cluster.kneighbors(X, k, algorithm, progress)
        else:
            with limit_blas_threads(self.n_jobs):
                knn_indices, knn_distances = neighbours.kneighbors(X, k, algorithm, threads, progress=progress)
        indptr, mutual, weights = neighbours.mutual_graph(knn_indices, knn_distances, threads)
        return indptr, mutual, weights, knn_indices, knn_distances

    def _run(self, X, codes, params):
        copies = _Copies.find(X, codes)
        if copies is not None:
            return self._run_on_positions(copies, params)
        k = params["k"]
        threads = self._threads()
        labeled = np.flatnonzero(codes >= 0)
        with _dask_fit(self._backend()) as cluster:
            with self._stage("mutual_knn"):
                indptr, mutual, mutual_weights, knn_connections, knn_weights = self._neighbour_graph(X, k, cluster)
            with self._stage("informative_edges"):
                if cluster is not None:
                    connections, weights = cluster.informative_edges(
                        np.asarray(X, dtype=np.float64), np.asarray(X[labeled], dtype=np.float64), indptr, mutual, mutual_weights, k, self._progress("informative edges (tasks done)")
                    )
                else:
                    # float32 samples are read as doubles there: no float64 copy of them all
                    connections, weights = graph_stages.informative_edges(
                        X, np.asarray(X[labeled], dtype=np.float64), indptr, mutual, mutual_weights, k, threads,
                        progress=self._progress("informative edges (labeled samples done)"),
                    )
        del indptr, mutual, mutual_weights
        data = _GraphLabels(X.shape[0], labeled)
        with self._stage("find_connected_components"):
            components, flags = velmar_bfs.find_connected_components(data, connections)
        with self._stage("connect_unlabeled"):
            links, linked_all = _link_unlabeled(knn_connections, knn_weights, components, flags, connections)
            unlinked = 0 if linked_all else _unlinked_count(components, flags, links)
        del components
        with self._stage("weighted_label_propagation"):
            labels, self._votes, self.n_iter_ = graph_stages.propagate(
                connections, weights, codes.astype(np.int32), params["max_iterations"], params["tolerance"],
                progress=self._progress("label propagation (samples labeled)"), links=links,
            )
        unreached = int(np.count_nonzero(labels == -1))
        if unreached:
            warnings.warn(_unreached_message(unreached, unlinked, labels.shape[0], params), UserWarning, stacklevel=3)
        return labels


    def _run_on_positions(self, copies, params):
        """The method on the distinct positions of the samples, its labels handed to every copy."""
        if self.verbose:
            print(f"[{type(self).__name__}] {copies.inverse.shape[0]} samples at {copies.positions.shape[0]} distinct "
                  "positions: the graph joins the positions, every copy takes its position's label", flush=True)
        if copies.positions.shape[0] == 1:  # every sample at one position: the labels' majority
            labels = np.full(1, copies.codes.max() if copies.codes.size else -1, dtype=np.int32)
            self._votes = one_hot(labels, copies.n_classes)
            self.n_iter_ = 0
        else:
            self.k_ = min(params["k"], copies.positions.shape[0] - 1)
            with warnings.catch_warnings(record=True) as caught:
                warnings.simplefilter("always")
                labels = self._run(copies.positions, copies.codes, {**params, "k": self.k_})
            for warning in caught:  # counted in positions: told again in samples
                if " samples keep the label -1: " not in str(warning.message):
                    warnings.warn_explicit(warning.message, warning.category, warning.filename, warning.lineno)
                    continue
                causes = str(warning.message).split(": ", 1)[1]
                unreached = int(np.count_nonzero(labels[copies.inverse] == -1))
                warnings.warn(
                    f"{unreached} of {copies.inverse.shape[0]} samples keep the label -1: they lie at "
                    f"{int(np.count_nonzero(labels == -1))} of the {labels.shape[0]} distinct positions the graph "
                    f"joins, of which {causes}", UserWarning, stacklevel=4,
                )
        labels, self._votes = copies.spread(labels, np.asarray(self._votes, dtype=np.float64))
        return labels


class _Copies:
    """Samples that lie at the same position, merged.

    The graph is built on distinct positions: a sample and its copies are one point, which takes
    the class most of its labeled copies were given (on a tie, the first in ``classes_``); every
    copy takes the point's label, except that a labeled copy keeps its own.
    """

    def __init__(self, positions, inverse, codes, sample_codes, n_classes):
        self.positions = positions  # distinct positions, in the order of their first sample
        self.inverse = inverse  # position of every sample
        self.codes = codes  # class code per position (-1 where no copy is labeled)
        self.sample_codes = sample_codes
        self.n_classes = n_classes

    @classmethod
    def find(cls, X, codes):
        """The copies among the samples ``X``, or None when every sample lies apart."""
        # Copies project to one value: where all projections differ (data without copies, almost
        # always) no row comparison is needed.
        direction = np.random.default_rng(0).standard_normal(X.shape[1])
        if X.dtype == np.float64:
            projection = X @ direction
        else:  # float32 samples projected in float64 a few MB at a time, without a float64 copy of them all
            rows = max(1, 2**22 // (8 * X.shape[1]))
            projection = np.concatenate([X[start:start + rows].astype(np.float64) @ direction
                                         for start in range(0, X.shape[0], rows)])
        if np.unique(projection).shape[0] == X.shape[0]:
            return None
        _, first, inverse = np.unique(X, axis=0, return_index=True, return_inverse=True)
        if first.shape[0] == X.shape[0]:
            return None
        order = np.argsort(first, kind="stable")
        rank = np.empty_like(order)
        rank[order] = np.arange(order.shape[0])
        inverse = rank[inverse.reshape(-1)]
        n_classes = int(codes.max()) + 1
        votes = np.zeros((order.shape[0], n_classes), dtype=np.int64)
        labeled = codes >= 0
        np.add.at(votes, (inverse[labeled], codes[labeled]), 1)
        position_codes = np.where(votes.any(axis=1), np.argmax(votes, axis=1), -1).astype(np.int64)
        return cls(np.ascontiguousarray(X[first[order]]), inverse, position_codes, codes, n_classes)

    def spread(self, labels, votes):
        """Labels and votes per position, as labels and votes per sample."""
        labels = np.asarray(labels)[self.inverse]
        # The positions may lack the last classes (their copies outvoted): their columns are 0.
        votes = votes.reshape(self.positions.shape[0], -1)
        votes = np.pad(votes, ((0, 0), (0, self.n_classes - votes.shape[1])))[self.inverse]
        labeled = self.sample_codes >= 0
        labels[labeled] = self.sample_codes[labeled]
        votes[labeled] = one_hot(self.sample_codes[labeled], self.n_classes)
        return labels, votes


class _GraphLabels:
    """What the component search reads of its input-data object: the number of samples and the
    labeled rows (the samples themselves are not needed, so they are not copied)."""

    __slots__ = ("n", "labeled_indices", "labeled_count")

    def __init__(self, n, labeled_indices):
        self.n = int(n)
        self.labeled_indices = np.ascontiguousarray(labeled_indices, dtype=np.int64)
        self.labeled_count = int(self.labeled_indices.shape[0])


@contextmanager
def _dask_fit(backend):
    """A ``DaskFit`` on ``backend`` for the duration of the block (None when there is no backend)."""
    if backend is None:
        yield None
        return
    from .distributed import DaskFit

    with DaskFit(backend) as cluster:
        yield cluster


def _unreached_message(unreached, unlinked, n, params):
    """Why ``unreached`` of ``n`` samples keep -1: ``unlinked`` of them have no path to a labeled
    sample in the graph (k is the cure); propagation stopped before it reached the others."""
    causes = []
    if unlinked:
        causes.append(f"{unlinked} have no nearest-neighbour path to a labeled sample (a larger k links more of them)")
    stopped = unreached - unlinked
    if stopped:
        if params["max_iterations"] == 0:
            why = "max_iterations=0 runs no propagation sweep"
        elif params["tolerance"] > 1:
            why = (f"propagation stopped at tolerance={params['tolerance']:g} before labels reached them "
                   "(a tolerance of at most 1 propagates as far as the graph allows)")
        else:
            why = (f"propagation stopped after max_iterations={params['max_iterations']} sweeps before labels "
                   "reached them (more sweeps reach them)")
        causes.append(f"{stopped} are linked to a labeled sample but {why}")
    return f"{unreached} of {n} samples keep the label -1: " + "; ".join(causes)


class _Links:
    """Stands in for the informative-edge pair while unlabeled components are linked to labeled ones.

    Linking appends a few edges to the lists of the pair, but a hub (a vertex in the neighbour rows of
    many unlabeled-component vertices) can need far more room than the pair's lists have, and room
    for it in every list costs memory in proportion to n times the hub's degree. Here the pair is
    only read: the appended edges are kept apart, in order, and ``compressed()`` gives them as
    compressed rows, which ``graph_stages.propagate`` reads after each vertex's lists in the pair.
    """

    def __init__(self, connections, n):
        self._stored = connections.contains
        self._n = n
        self._added = set()  # a * n + b for every added edge a -> b
        self.vertices = []
        self.neighbours = []
        self.weights = _LinkWeights()

    def contains(self, a, b):
        return self._stored(a, b) or a * self._n + b in self._added

    def append(self, a, b):
        self._added.add(a * self._n + b)
        self.vertices.append(a)
        self.neighbours.append(b)

    def compressed(self):
        """The added edges as (indptr, neighbours, weights): each vertex's edges in the order added."""
        vertices = np.asarray(self.vertices, dtype=np.int64)
        order = np.argsort(vertices, kind="stable")
        indptr = np.zeros(self._n + 1, dtype=np.int64)
        np.cumsum(np.bincount(vertices, minlength=self._n), out=indptr[1:])
        neighbours = np.asarray(self.neighbours, dtype=np.int64)[order]
        weights = np.asarray(self.weights.values, dtype=np.float32)[order]
        return indptr, neighbours, weights


class _LinkWeights:
    """The weights of the edges a ``_Links`` is given, in the order given."""

    __slots__ = ("values",)

    def __init__(self):
        self.values = []

    def append(self, _vertex, weight):
        self.values.append(weight)


def _link_unlabeled(knn_connections, knn_weights, components, flags, connections):
    """The edges that join unlabeled components to labeled ones (``velmar_connect.connect_unlabeled``
    on the informative-edge pair, its appended edges kept apart) as compressed rows, and whether every
    component was joined.

    When some components have no nearest-neighbour path to a labeled sample, the links made until
    then are returned and propagation leaves those samples at -1.
    """
    links = _Links(connections, flags.shape[0])
    linked_all = True
    try:
        velmar_connect.connect_unlabeled(knn_connections, knn_weights, components, flags, links, links.weights)
    except SystemError as error:
        if str(error) != "NO PROGRESS :)":
            raise
        linked_all = False
    return links.compressed(), linked_all


def _unlinked_count(components, flags, links):
    """The number of samples with no path to a labeled sample once the components are linked."""
    from scipy.sparse import coo_matrix
    from scipy.sparse.csgraph import connected_components

    vertex_lists = list(map(itemgetter(0), components))
    sizes = np.fromiter(map(len, vertex_lists), dtype=np.int64, count=len(vertex_lists))
    component_of = np.empty(flags.shape[0], dtype=np.int64)
    component_of[np.fromiter(chain.from_iterable(vertex_lists), dtype=np.int64, count=int(sizes.sum()))] = np.repeat(
        np.arange(sizes.shape[0]), sizes)
    indptr, neighbours, _ = links
    ends = component_of[np.repeat(np.arange(flags.shape[0]), np.diff(indptr))], component_of[neighbours]
    graph = coo_matrix((np.ones(neighbours.shape[0], dtype=np.int8), ends), shape=(sizes.shape[0],) * 2)
    _, merged = connected_components(graph, directed=False)
    labeled = np.zeros(merged.max(initial=-1) + 1, dtype=bool)
    labeled[merged[component_of[flags != 0]]] = True
    return int(np.count_nonzero(~labeled[merged[component_of]]))
