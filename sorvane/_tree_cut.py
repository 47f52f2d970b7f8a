"""The tree-cut method: the minimum spanning tree cut between differently labeled samples (family
``treleck``)."""

from __future__ import annotations

from typing import Literal

import warnings

import numpy as np
import scipy.sparse
from scipy.spatial.distance import cdist, pdist

from ._base import MINKOWSKI_POWERS, SemiSupervisedClustering
from ._nearest import search_seed
from ._precomputed import spanning_forest_of_graph, spanning_tree_of_distances
from ._validation import FLOAT32_MAX, GIB, available_memory, check_metric_name
from .algorithms.src.scale.binaries import neighbours, tree_stages
from .algorithms.src.treleck.binaries import treleck_core, treleck_mst

__all__ = ["TreeCutClustering", "tree_cut_memory"]

# Tree-cut labels travel as int8: codes 0 .. 126, -1 unlabeled.
_TREE_MAX_CLASSES = 127
# Touched memory of the dense path's containers per sample (see tree_cut_memory).
_TREE_CONTAINER_BYTES_PER_SAMPLE = 10240


def tree_cut_memory(n_samples: int) -> tuple[int, dict[str, int]]:
    """Bytes the dense tree-cut path touches for ``n_samples`` samples, by part.

    The spanning tree is built from the condensed pairwise distances and their square form (both
    float64, alive together). Its containers and those of the cutting loop reserve room for 3 * n
    elements per vertex list, but only the pages that hold elements are ever touched: about a
    page per list and container: 8.6 to 9.3 KiB per sample in the peak memory measured at 4000
    to 16000 samples (benchmarks/tree_cut_scale.py --memory-fit), counted as 10 KiB.

    Parameters
    ----------
    n_samples : int
        Number of samples.

    Returns
    -------
    total : int
        Bytes in all.
    parts : dict of str to int
        Bytes by part.
    """
    n = int(n_samples)
    parts = {
        "pairwise distances": 8 * n * (n - 1) // 2,
        "square distance matrix": 8 * n * n,
        "tree containers": _TREE_CONTAINER_BYTES_PER_SAMPLE * n,
    }
    return sum(parts.values()), parts


class TreeCutClustering(SemiSupervisedClustering):
    """Tree-cut method: the minimum spanning tree cut between differently labeled samples.

    Builds the minimum spanning tree of the complete distance graph, cuts tree edges heaviest
    first, among the edges on paths between differently labeled samples only, until no two labels
    are connected, and gives every piece the label it holds.

    Parameters
    ----------
    metric : str, default="euclidean"
        A distance name of ``scipy.spatial.distance.pdist``, or "precomputed": ``X`` is then the
        square matrix of distances between the samples (and, for ``predict``, the distances from
        the new samples to the fitted ones), or a scipy sparse neighbour graph of distances as
        ``sklearn.neighbors.KNeighborsTransformer(mode="distance")`` writes it (each sample's
        distance to itself stored, its value unused; a pair stored one way only is an edge all
        the same). The
        tree is then the graph's minimum spanning tree, cut as "scalable" cuts: the tree of the
        full matrix whenever the graph holds that tree's edges, as a graph of enough nearest
        neighbours does; where the graph falls apart, the tree is a forest and the samples of a
        piece without a labeled sample keep -1 (with a warning). Any exact or approximate
        neighbour search plugs in this way.
    verbose : bool, default=False
        Print each stage with its time, and the progress of long stages every few seconds.
    algorithm : {"auto", "dense", "scalable", "approximate"}, default="auto"
        How the tree is built and cut. "dense" builds the tree from the full distance matrix and
        cuts it edge by edge: memory grows with the square of the number of samples and it takes
        at most 127 classes. "scalable" builds the tree without a distance matrix (for Euclidean
        distances Borůvka rounds over a k-d tree in up to 7 dimensions and over exact
        nearest-neighbour lists with screened searches above that; otherwise Prim's algorithm
        computing each row of distances when it needs it; over ``n_jobs`` threads) and labels it by
        joining its edges lightest first unless they would connect two classes: memory grows
        with the number of samples, any number of classes. "auto" takes "dense" only for small
        problems, where it is the faster, that fit in memory and have at most 127 classes.
        "approximate" (Euclidean feature vectors) cuts the minimum spanning tree of an
        approximate 15-nearest-neighbour graph (found as ``GraphClustering(algorithm=
        "approximate")`` finds it), not the tree of all distances: for data too large for an
        exact tree. Wherever that graph holds the exact tree's edges the labels are the
        scalable path's; where it falls apart, the pieces without a labeled sample keep -1
        (with a warning). A float32 ``X`` stays float32 on this path (no float64 copy; the same
        labels as a float64 ``X`` of the same values).
    n_jobs : int or None, default=None
        Threads of the scalable path. None: the threads the process is allowed (an active
        ``joblib.parallel_config(n_jobs=...)``, else ``threadpoolctl.threadpool_limits`` and
        ``OMP_NUM_THREADS``, which joblib sets in the workers of ``GridSearchCV(n_jobs=...)``, else
        every core), as for scikit-learn's OpenMP-based estimators; not one thread, as ``n_jobs=None``
        means for scikit-learn's joblib-based ones. -1 all cores, -2 all but one, a positive number
        that many, up to the cores available.
    random_state : int, numpy.random.Generator, RandomState or None, default=None
        The random draws of ``algorithm="approximate"`` (unused otherwise): an integer for
        repeatable fits; None draws a seed from NumPy's global generator.

    Attributes
    ----------
    labels_, transduction_, classes_, stage_times_, n_features_in_ : as for :class:`GraphClustering`.
    label_distributions_ : ndarray of shape (n_samples, n_classes)
        One-hot rows: the cut gives every piece of the tree one label outright, with no degree of
        belief to report.
    algorithm_ : str
        The path the last fit took, "dense", "scalable" or "approximate".

    Notes
    -----
    Both paths compute every distance as ``pdist`` does (``seuclidean`` and ``mahalanobis`` with
    the variances or the inverse covariance of all of ``X``). Where all distances between samples
    are distinct, and the tree's weights stay distinct after rounding to float32 (the precision
    the tree keeps), the tree is unique and both paths give the same labels. Where weights tie,
    the tree may differ (the dense path takes among equal edges the one to the smaller sample
    index, the scalable Euclidean one orders them by their ends), and among tied tree weights
    the two cut in different orders, so the samples between two labels joined by equal weights
    may take either label. With ``metric`` "cosine", "correlation", "jensenshannon" or "dice" the
    scalable path's distances may differ from ``pdist``'s in the last bit.

    The dense path refuses, before any work, a problem that does not fit the memory available
    (see :func:`sorvane.tree_cut_memory`).

    Examples
    --------
    >>> import numpy as np
    >>> from sorvane import TreeCutClustering
    >>> X = np.array([[0.0, 0.1], [0.2, 0.0], [0.1, 0.3], [5.0, 5.1], [5.2, 4.9], [4.9, 5.0]])
    >>> model = TreeCutClustering().fit(X, [0, -1, -1, -1, 1, -1])
    >>> model.labels_
    array([0, 0, 0, 1, 1, 1])
    >>> model.predict([[4.0, 4.0]]), model.predict_proba([[4.0, 4.0]])
    (array([1]), array([[0., 1.]]))
    >>> model.score(X, [0, 0, 0, 1, 1, 1])
    1.0
    >>> TreeCutClustering().fit_predict(X, [0, -1, -1, -1, 1, -1])
    array([0, 0, 0, 1, 1, 1])
    """

    _method_name = "tree-cut method"
    _takes_neighbour_graph = True
    # Prim's tree holds its weights as float32.
    _distance_limits = (FLOAT32_MAX, False)

    def __init__(
        self,
        metric: str = "euclidean",
        verbose: bool = False,
        algorithm: Literal["auto", "dense", "scalable", "approximate"] = "auto",
        n_jobs: int | None = None,
        random_state: object = None,
    ) -> None:
        self.metric = metric
        self.verbose = verbose
        self.algorithm = algorithm
        self.random_state = random_state
        self.n_jobs = n_jobs

    def _checked_params(self, X, codes, classes):
        metric = check_metric_name(self.metric)
        if self.algorithm not in _TREE_ALGORITHMS:
            raise ValueError(f"algorithm must be one of {', '.join(map(repr, _TREE_ALGORITHMS))}, got {self.algorithm!r}")
        threads = self._threads()
        if self.algorithm == "approximate":
            if metric not in ("euclidean", "minkowski", "l2") or scipy.sparse.issparse(X):
                raise ValueError(
                    f"algorithm='approximate' finds Euclidean neighbours of feature vectors, not metric={metric!r}"
                )
            if X.shape[0] < 2:
                raise ValueError(f"algorithm='approximate' needs at least 2 samples (n_samples={X.shape[0]})")
            return {"metric": metric, "algorithm": "approximate", "threads": threads}
        if scipy.sparse.issparse(X):  # a neighbour graph: its spanning tree, labelled as the scalable path does
            if self.algorithm == "dense":
                raise ValueError(
                    "algorithm='dense' needs the full distance matrix; a sparse neighbour graph takes "
                    "algorithm='auto' or 'scalable'"
                )
            return {"metric": metric, "algorithm": "neighbour graph", "threads": threads}
        if X.shape[0] >= 2 and metric != "precomputed":
            try:
                pdist(X[:2], metric=metric)
            except ValueError as error:
                if "Unknown" in str(error):
                    raise ValueError(f"metric {metric!r} is not a distance known to scipy's pdist") from error
        n = X.shape[0]
        too_many_classes = len(classes) > _TREE_MAX_CLASSES
        needed, parts = tree_cut_memory(n)
        available = available_memory()
        fits = available is None or needed <= available
        algorithm = self.algorithm
        if algorithm == "auto":
            algorithm = "dense" if n <= _TREE_DENSE_UP_TO and fits and not too_many_classes else "scalable"
        if algorithm == "dense":
            if too_many_classes:
                raise ValueError(
                    f"tree-cut clustering handles at most {_TREE_MAX_CLASSES} classes with algorithm='dense', "
                    f"y has {len(classes)}; algorithm='scalable' takes any number"
                )
            if not fits:
                detail = ", ".join(f"{name} {size / GIB:.1f} GiB" for name, size in parts.items())
                raise MemoryError(
                    f"tree-cut clustering of {n} samples needs about {needed / GIB:.1f} GiB ({detail}), "
                    f"more than the {available / GIB:.1f} GiB of memory available on this machine; "
                    "algorithm='scalable' needs memory in proportion to the samples"
                )
        return {"metric": metric, "algorithm": algorithm, "threads": threads}

    def _query_p(self):
        return MINKOWSKI_POWERS.get(self.metric, 2)

    def _keeps_float32(self, X):
        return isinstance(self.algorithm, str) and self.algorithm == "approximate"

    def _run(self, X, codes, params):
        if params["algorithm"] in ("neighbour graph", "approximate"):
            self.algorithm_ = "scalable" if params["algorithm"] == "neighbour graph" else "approximate"
            if params["algorithm"] == "approximate":
                with self._stage("neighbour search (approximate)"):
                    seed = search_seed(self.random_state)
                    k = min(_APPROXIMATE_NEIGHBOURS, X.shape[0] - 1)
                    indices, distances = neighbours.approximate_kneighbors(
                        X, k, params["threads"], seed, self._progress("neighbour search")
                    )
                    n = X.shape[0]
                    rows = np.repeat(np.arange(n), k + 1)
                    columns = np.column_stack([np.arange(n), indices]).ravel()
                    values = np.column_stack([np.zeros(n), distances.astype(np.float64)]).ravel()
                    X = scipy.sparse.csr_matrix((values, (rows, columns)), shape=(n, n))
            with self._stage("spanning_tree (neighbour graph)"):
                tail, head, weight, pieces = spanning_forest_of_graph(X)
            with self._stage("label_tree"):
                labels = tree_stages.label_tree(tail, head, weight.astype(np.float32), codes, self._progress("label_tree"))
            unlabeled = int(np.count_nonzero(labels == -1))
            if unlabeled:
                warnings.warn(
                    f"the neighbour graph falls into {pieces} connected components, so its spanning tree is a "
                    f"forest: {unlabeled} samples lie in components without a labeled sample and keep the label "
                    "-1 (a graph with more neighbours per sample joins them)",
                    UserWarning,
                    stacklevel=3,
                )
            return labels
        self.algorithm_ = params["algorithm"]
        if params["algorithm"] == "dense":
            with self._stage("prim_mst"):
                if params["metric"] == "precomputed":
                    connections, weights = spanning_tree_of_distances(X, treleck_mst.GraphWrapper)
                else:
                    connections, weights = treleck_mst.prim_mst(X, params["metric"])
            with self._stage("clusterize"):
                _, _, labels = treleck_core.clusterize(connections, weights, codes.astype(np.int8))
            return labels
        metric = _tree_metric(X, params["metric"])
        with self._stage("spanning_tree"):
            tail, head, weight = tree_stages.spanning_tree(
                X, metric, params["threads"], self._progress("spanning_tree")
            )
        with self._stage("label_tree"):
            # The dense path keeps the tree's weights as float32 and cuts by them: so does this one.
            labels = tree_stages.label_tree(tail, head, weight.astype(np.float32), codes, self._progress("label_tree"))
        return labels


_TREE_ALGORITHMS = ("auto", "dense", "scalable", "approximate")
# Neighbours per sample of the approximate graph whose spanning tree algorithm="approximate" cuts.
_APPROXIMATE_NEIGHBOURS = 15
# Below this many samples the dense path is the faster (measured by benchmarks/tree_cut_scale.py).
_TREE_DENSE_UP_TO = 1000
# Computed natively by tree_stages exactly as pdist computes them.
_TREE_NATIVE_METRICS = {"euclidean", "sqeuclidean", "cityblock", "chebyshev", "canberra", "braycurtis"}


def _canonical_metric(name):
    """scipy's own name for a pdist metric name or alias."""
    from scipy.spatial import distance

    info = getattr(distance, "_METRIC_ALIAS", {}).get(name.lower())
    return info.canonical_name if info is not None else name


def _tree_metric(X, metric):
    """The metric for ``tree_stages.spanning_tree``: a name it computes itself, or rows from SciPy."""
    if metric == "precomputed":  # X holds the distances: its rows are the rows
        return lambda u: X[u]
    name = _canonical_metric(metric)
    if name == "minkowski":  # pdist's default power 2 gives the Euclidean distances, bit for bit
        name = "euclidean"
    if name in _TREE_NATIVE_METRICS:
        return name
    kwargs = {}
    if name == "seuclidean":
        kwargs["V"] = np.var(X, axis=0, ddof=1)
    elif name == "mahalanobis":
        if X.shape[0] <= X.shape[1]:
            pdist(X, metric=name)  # raises pdist's own error: too few samples for a covariance
        kwargs["VI"] = np.linalg.inv(np.atleast_2d(np.cov(X.T))).T.copy()
    query = np.empty((1, X.shape[1]))

    def row(u):
        query[0] = X[u]
        return cdist(query, X, metric=name, **kwargs)[0]

    return row
