"""Poisson learning: point sources at the labeled samples, solved on the k-nearest-neighbour graph
(graph family; the kernel is ``scale.binaries.poisson_stages``)."""

from __future__ import annotations

import warnings
from typing import Literal

import numpy as np
from numpy.typing import ArrayLike
from scipy.spatial import KDTree

from ._base import SemiSupervisedClustering
from ._holdout import GRAPH_K_CANDIDATES
from ._nearest import nearest_in_pieces, reads_float32, search_algorithm, search_seed
from ._parallel import limit_blas_threads
from ._precomputed import nearest_labeled_of_distances, neighbour_tables
from ._validation import check_int, check_real
from .algorithms.src.scale.binaries import neighbours, poisson_stages

__all__ = ["PoissonClustering"]

_SOLVERS = ("auto", "cg", "jacobi")
_EQUATIONS = ("poisson", "laplace", "both")
_BANDWIDTHS = ("row", "pair")
# From this many labeled samples per class on average, solver="auto" stops the paper's iteration
# instead of solving exactly (the more accurate from there on the benchmark sets).
JACOBI_FROM_LABELS_PER_CLASS = 10
# The neighbour count when none is given (fewer on data of at most this many samples).
DEFAULT_K = 10


class PoissonClustering(SemiSupervisedClustering):
    """Poisson learning: accurate with very few labels, down to one per class.

    Every labeled sample is a source of its own class and a sink of the labels' mean; the graph
    Poisson equation spreads them over the k-nearest-neighbour graph, and each sample takes the
    class whose solution is largest there (Calder, Cook, Thorpe and Slepčev, "Poisson Learning:
    Graph Based Semi-Supervised Learning at Very Low Label Rates", ICML 2020). Propagation of the
    Laplace type, and the graph method's votes, flatten out as labels get scarce, so the class
    with the largest region wins; the sources keep every class's answer in proportion.

    In detail: the k nearest neighbours of every sample (Euclidean, exact); the edge from i to a
    neighbour j weighs ``exp(-4 d_ij^2 / r_i^2)``, d_ij their distance and r_i the distance to
    i's k-th neighbour, and the graph W is the mean of those weights and their transpose, with
    degrees d_i. On every
    connected component of W, with ybar the mean of the one-hot labels of its labeled samples,
    ``L U = B`` is solved (L = D - W; B = e_c - ybar at a labeled sample of class c, 0 elsewhere)
    with ``sum_i d_i U[i, c] = 0``, and a sample takes the class c labeled in its component with
    the largest ``p_c / ybar_c * U[i, c]`` (p the ``class_proportions``).

    Duplicated samples: an edge at distance 0 weighs 1, the weight's value at zero distance, so
    copies of a sample are tied with full weight (also when all k neighbours are copies, r_i = 0).
    More than k copies of a point form a component of their own. A component labeled with one
    class takes that class; a component without a labeled sample takes the class and the
    distribution of the sample of a labeled component nearest to it (``n_linked_`` counts the
    samples labeled so), as the graph method links such components through their nearest
    labeled neighbours. No sample is left unlabeled (a sparse neighbour graph may leave some: see
    ``metric``).

    ``equation="laplace"`` solves Laplace learning instead, on the same graph reweighted by a
    Poisson solution (Calder and Slepčev, "Properly-weighted graph Laplacian for semi-supervised
    learning", 2019; Calder, Slepčev and Thorpe, "Rates of convergence for Laplacian
    semi-supervised learning with low labeling rates", 2020): gamma solves
    ``L gamma = f`` on every component, f 1 at a labeled sample minus the component's share of
    labeled samples, so it peaks at the labels; scaled on each component to [0.001, 1.001], it
    weighs every edge as ``w_ij gamma_i gamma_j``. U is then held at the one-hot labels of the
    labeled samples and harmonic elsewhere; a sample takes the class with the largest
    ``p_c / ybar_c * U[i, c]``, as above. Plain Laplace learning flattens out with few labels;
    the weights, large near the labels, spread them first. Measured with 3 and 10 labels per
    class (benchmarks/low_label_rates.py) it is the more accurate of the two on iris and digits
    (e.g. digits at 3 labels per class: 0.941 against 0.913), Poisson learning on breast cancer
    and the 20-dimensional classification (standardised breast cancer: 0.926 against 0.886).
    ``equation="both"`` solves the two on one graph and averages their distributions (the label is
    the argmax of the average): on those benchmarks within about a point of the better of the two
    on every data set, at about twice the cost of the solve (the neighbour search once).

    Parameters
    ----------
    k : int, "holdout" or None, default=None
        Neighbours per sample; must be below the number of samples. None: 10, or
        ``n_samples - 1`` on data of at most 10 samples. "holdout": the one of 5, 10, 15, 25 and
        40 (below the number of samples) that recovers the most held-out labels; when some class
        has fewer than two labeled samples nothing can be held out: the default is used, with a
        warning.
    class_proportions : "equal", "labels" or array-like of shape (n_classes,), default="equal"
        The class proportions assumed in the data, for the class weighting: a class's solution
        grows with its number of labels, so it is divided by its share of the labels and
        multiplied by its assumed proportion. "equal": every class alike (undoes uneven label
        counts); "labels": the labels' own shares (no weighting; right when the labels were
        drawn at random from all samples); or positive numbers in the order of ``classes_``
        (only their ratios count). With two classes the weighting never changes a label.
    equation : {"poisson", "laplace", "both"}, default="poisson"
        "poisson": Poisson learning; "laplace": Laplace learning on the reweighted graph; "both":
        the two, their distributions averaged (see above; the last two solved by conjugate
        gradients only).
    solver : {"auto", "cg", "jacobi"}, default="auto"
        "cg": conjugate gradients preconditioned by the degrees, to the exact solution within
        ``tolerance``. "jacobi": the paper's iteration ``U <- U + D^-1 (B - L U)`` from U = 0,
        stopped when a random walk from the labeled samples is within 1/n of its stationary
        distribution (``tolerance`` None or 0), or when no entry changes by more than
        ``tolerance``. "auto": "cg" with fewer than 10 labeled samples per class on average (and
        for the equations other than "poisson"),
        "jacobi" with more. On the small benchmark sets the exact solution was the more accurate
        at one label per class, the two alike at 3 and 5, the stopped iteration the more
        accurate at 10 (mean over 14 rows 0.887 against 0.879); on large data the stopped
        iteration is also much faster (1,000,000 x 3 blobs, 1% labeled: 426 iterations, where
        conjugate gradients need thousands) and was the more accurate there (see the user guide).
    tolerance : float or None, default=None
        "cg": stop when each class's residual is at most this times its sources' norm (None:
        1e-6). "jacobi": see above. With "auto", for the solver it picks.
    max_iterations : int, default=100000
        Most iterations of the solver.
    verbose : bool, default=False
        Print each stage with its time, and progress within long stages every few seconds.
    algorithm : {"auto", "kd_tree", "brute", "approximate"}, default="auto"
        How the k nearest neighbours are found, as for :class:`GraphClustering` (the first three
        exact, the same labels; "approximate" by nearest-neighbour descent, for embeddings too
        many to search exactly). "approximate" and "brute" (and "auto" where it picks "brute")
        keep a float32 ``X`` float32: the same labels as for float64 ``X`` of the same values,
        without a float64 copy of the samples.
    n_jobs : int or None, default=None
        Threads for the native loops (BLAS included), as for :class:`GraphClustering`: None the
        threads the process is allowed (``joblib.parallel_config``, ``threadpool_limits``,
        ``OMP_NUM_THREADS``, else every core), -1 all cores, -2 all but one, a positive number
        that many. The labels are the same for every number.
    random_state : int, numpy.random.Generator, RandomState or None, default=None
        The random draws of ``algorithm="approximate"`` (unused otherwise): an integer for
        repeatable fits; None draws a seed from NumPy's global generator.
    metric : {"euclidean", "precomputed"}, default="euclidean"
        "precomputed": ``X`` holds the distances between the samples instead of their features,
        and the neighbour tables are read from it (``algorithm`` "auto" or "brute"; "kd_tree" and
        "approximate" need features): the k nearest other samples of each row, ties by sample
        index as the feature search ranks them. Either the square matrix of all distances
        (symmetric, zero diagonal), or a scipy sparse neighbour graph of distances as
        ``sklearn.neighbors.KNeighborsTransformer(mode="distance")`` writes it (each sample's
        distance to itself stored, its value unused; checked as the tree cut checks it): any
        exact or approximate search plugs in. From the k nearest entries of a graph of at least
        k neighbours per row, or from Euclidean distances, the graph, and so the labels, are the
        feature path's up to the rounding of the distances (float32 in the kernel), so alike on
        data without ties. A row of a graph that stores fewer than k other samples uses those it
        stores (its weights scaled by the farthest of them), with a warning: a graph of k
        neighbours per row is what the method assumes. A component without a labeled sample is
        linked through the smallest distance between it and a labeled component that ``X``
        holds (a matrix holds them all); where a graph stores none, its samples keep -1, with a
        warning. ``predict`` takes the distances from new samples to the fitted ones, dense (one
        column per fitted sample) or as a sparse graph (the nearest stored entry of each row).
    bandwidth : {"row", "pair"}, default="row"
        The scale of an edge's weight: "row" as above, ``exp(-4 d_ij^2 / r_i^2)``; "pair"
        ``exp(-4 d_ij^2 / (r_i r_j))``, both ends' neighbour distances (the local scaling of
        Zelnik-Manor and Perona, "Self-tuning spectral clustering", NIPS 2004; r_i alone where
        r_j is 0), so that an edge between a dense and a sparse region is not judged by the dense
        end's scale alone. Measured on benchmarks/low_label_rates.py (14 rows, 20 draws),
        "pair" made ``equation="both"`` more accurate at 3 and 10 labels per class (mean gap to
        the best peer method -0.09 to +0.04 points against -0.43 to -0.09; standardised wine
        0.918 against 0.904 at 3) and is what :class:`AutoClustering` uses; at one label per
        class Poisson learning with "row" stays the closer to the best peer on every row (at
        most 1.8 points below it, 2.9 with "pair").

    Attributes
    ----------
    labels_ : ndarray of shape (n_samples,)
        The completed labelling in the caller's class values; every sample has a class (with
        ``metric="precomputed"`` and a sparse graph, see ``metric``).
    transduction_ : ndarray of shape (n_samples,)
        The same array as ``labels_``.
    classes_ : ndarray
        The sorted class values; whole-number float classes become integers.
    label_distributions_ : ndarray of shape (n_samples, n_classes)
        Degree of belief per class (columns in the order of ``classes_``): a softmax of the
        weighted solution ``p_c / ybar_c * U[i, c]`` over the classes labeled in the sample's
        component, at the temperature of the mean absolute weighted solution there (with
        ``equation="laplace"``: the weighted solution, in [0, 1], normalised; "both": the mean of
        the two); its argmax is
        the label. One-hot on a component labeled with one class. ``predict_proba`` gives the row
        of the nearest fitted sample.
    scores_ : ndarray of shape (n_samples, n_classes)
        The solution U (Poisson, also with "both": degree-weighted mean zero on every component
        solved; Laplace: one-hot at the labeled samples; zeros elsewhere).
    k_ : int
        The k used (the one chosen with ``k="holdout"``).
    n_iter_ : int
        Iterations of the solver (Laplace: of its two solves together; "both": of all three).
    solver_ : str
        The solver used, "cg" or "jacobi" (what "auto" picked).
    n_linked_ : int
        Samples in components without a labeled sample, labeled from the nearest labeled component.
    holdout_scores_ : dict
        With ``k="holdout"``: mean holdout accuracy per candidate k.
    stage_times_ : dict
        Seconds per stage of the last fit and their total.
    n_features_in_ : int
        Number of features of the ``X`` given to ``fit``.

    Examples
    --------
    >>> import numpy as np
    >>> from sorvane import PoissonClustering
    >>> X = np.r_[np.random.default_rng(0).normal(0, 1, (30, 2)), np.random.default_rng(1).normal(6, 1, (30, 2))]
    >>> y = np.full(60, -1)
    >>> y[0], y[30] = 0, 1
    >>> PoissonClustering(k=5).fit(X, y).labels_.tolist() == [0] * 30 + [1] * 30
    True
    """

    _method_name = "Poisson method"
    _takes_neighbour_graph = True
    _size_params = ("k",)
    _holdout_parameter = "k"
    _reported_params = ("k",)

    k_: int
    n_iter_: int
    solver_: str
    n_linked_: int

    def __init__(
        self,
        k: int | Literal["holdout"] | None = None,
        class_proportions: Literal["equal", "labels"] | ArrayLike = "equal",
        equation: Literal["poisson", "laplace", "both"] = "poisson",
        solver: Literal["auto", "cg", "jacobi"] = "auto",
        tolerance: float | None = None,
        max_iterations: int = 100000,
        verbose: bool = False,
        algorithm: Literal["auto", "kd_tree", "brute", "approximate"] = "auto",
        n_jobs: int | None = None,
        random_state: object = None,
        metric: Literal["euclidean", "precomputed"] = "euclidean",
        bandwidth: Literal["row", "pair"] = "row",
    ) -> None:
        self.random_state = random_state
        self.metric = metric
        self.k = k
        self.class_proportions = class_proportions
        self.equation = equation
        self.solver = solver
        self.tolerance = tolerance
        self.max_iterations = max_iterations
        self.verbose = verbose
        self.algorithm = algorithm
        self.n_jobs = n_jobs
        self.bandwidth = bandwidth

    def _holdout_fallback(self, X):
        """The default k: 10, below the number of samples."""
        return min(DEFAULT_K, X.shape[0] - 1)

    def _holdout_candidates(self, X, params):
        """k of 5, 10, 15, 25 and 40, those below the number of samples."""
        values = [k for k in GRAPH_K_CANDIDATES if k < X.shape[0]]
        return values or [X.shape[0] - 1]

    def _keeps_float32(self, X):
        return self.metric != "precomputed" and reads_float32(self.algorithm, X)

    def _search_algorithm(self, X):
        if isinstance(self.algorithm, str) and self.algorithm == "approximate":
            return "approximate"
        return search_algorithm(self.algorithm, *X.shape)

    def _checked_params(self, X, codes, classes):
        n = X.shape[0]
        if isinstance(self.k, str) and self.k == "holdout":
            k = "holdout"
            if n < 2:
                raise ValueError(f"the Poisson method needs at least 2 samples (n_samples={n})")
        else:
            k = self._holdout_fallback(X) if self.k is None else check_int("k", self.k, 1)
            if k >= n or k < 1:
                raise ValueError(f"k={k} must be below the number of samples (n_samples={n})")
        if not isinstance(self.solver, str) or self.solver not in _SOLVERS:
            raise ValueError(f"solver must be one of 'auto', 'cg', 'jacobi', got {self.solver!r}")
        if not isinstance(self.equation, str) or self.equation not in _EQUATIONS:
            raise ValueError(f"equation must be one of 'poisson', 'laplace', 'both', got {self.equation!r}")
        if self.equation != "poisson" and self.solver == "jacobi":
            raise ValueError(f"equation={self.equation!r} is solved by conjugate gradients only: solver must be "
                             f"'auto' or 'cg', got {self.solver!r}")
        if not isinstance(self.bandwidth, str) or self.bandwidth not in _BANDWIDTHS:
            raise ValueError(f"bandwidth must be 'row' or 'pair', got {self.bandwidth!r}")
        solver = self.solver
        if solver == "auto":
            per_class = np.count_nonzero(codes >= 0) / max(len(classes), 1)
            solver = "jacobi" if self.equation == "poisson" and per_class >= JACOBI_FROM_LABELS_PER_CLASS else "cg"
        tolerance = None
        if self.tolerance is not None:
            tolerance = check_real("tolerance", self.tolerance)
            if tolerance < 0:
                raise ValueError(f"tolerance must be >= 0 or None, got {tolerance}")
        max_iterations = check_int("max_iterations", self.max_iterations, 0, 2**63 - 1)
        proportions = _checked_proportions(self.class_proportions, codes, len(classes))
        if not isinstance(self.metric, str) or self.metric not in ("euclidean", "precomputed"):
            raise ValueError(f"metric must be 'euclidean' or 'precomputed', got {self.metric!r}")
        algorithm = self._search_algorithm(X)
        if self.metric == "precomputed":
            if algorithm in ("kd_tree", "approximate") and self.algorithm != "auto":
                raise ValueError(
                    f"algorithm={self.algorithm!r} searches feature vectors, not metric='precomputed': the "
                    "neighbours are read from the distances (algorithm='auto' or 'brute')"
                )
            algorithm = "precomputed"
        self._threads()  # n_jobs checked up front
        return {"k": k, "metric": self.metric, "n_classes": len(classes), "proportions": proportions,
                "solver": solver, "equation": self.equation, "tolerance": tolerance,
                "max_iterations": max_iterations, "algorithm": algorithm, "bandwidth": self.bandwidth}

    def _label_distributions(self, codes, n_classes):
        distributions = self.__dict__.pop("_solved_distributions", None)  # left by _run; kept once, here
        if distributions is None:
            return super()._label_distributions(codes, n_classes)
        return distributions

    def _run(self, X, codes, params):
        threads = self._threads()
        algorithm = params["algorithm"]
        with self._stage("neighbour search"):
            if algorithm == "precomputed":
                indices, distances, short = neighbour_tables(X, params["k"])
                if short:
                    warnings.warn(
                        f"{short} rows of the neighbour graph store fewer than k={params['k']} other samples: they "
                        "use those they store (a graph of k neighbours per row, such as "
                        f"KNeighborsTransformer(n_neighbors={params['k']}) writes, gives the method's own graph)",
                        UserWarning, stacklevel=3,
                    )
            elif algorithm == "approximate":
                seed = search_seed(self.random_state)
                indices, distances = neighbours.approximate_kneighbors(
                    X, params["k"], threads, seed, self._progress("neighbour search (approximate)"))
            else:
                with limit_blas_threads(self.n_jobs):
                    indices, distances = neighbours.kneighbors(
                        X, params["k"], algorithm, threads, progress=self._progress(f"neighbour search ({algorithm})"))
        with self._stage("poisson learning"):
            self.solver_ = params["solver"]
            labels, self.scores_, distributions, components, self.n_iter_ = poisson_stages.poisson_learning(
                indices, distances, codes.astype(np.int64), params["n_classes"], params["proportions"],
                params["solver"], params["tolerance"], params["max_iterations"], threads,
                progress=self._progress("poisson learning (iterations)"), equation=params["equation"],
                bandwidth=params["bandwidth"],
            )
        del indices, distances
        self.n_linked_ = 0
        if np.any(labels < 0):
            with self._stage("unlabeled components"):
                self.n_linked_ = _link_to_nearest_labeled(X, labels, distributions, components, threads,
                                                          precomputed=algorithm == "precomputed")
            unlinked = int(np.count_nonzero(labels < 0))
            if unlinked:
                warnings.warn(
                    f"{unlinked} of {labels.shape[0]} samples keep the label -1: their components of the neighbour "
                    "graph hold no labeled sample and the graph stores no distance from them to one (a graph "
                    "with more neighbours per sample, or the full distance matrix, links them)",
                    UserWarning, stacklevel=3,
                )
        self._solved_distributions = distributions
        return labels


def _checked_proportions(value, codes, n_classes):
    """The class proportions the kernel weighs by (None: equal)."""
    if isinstance(value, str):
        if value == "equal":
            return None
        if value == "labels":
            counts = np.bincount(codes[codes >= 0], minlength=n_classes).astype(np.float64)
            return np.where(counts > 0, counts, 1.0) / max(counts.sum(), 1.0)
        raise ValueError(f"class_proportions must be 'equal', 'labels' or one positive number per class, got {value!r}")
    try:
        proportions = np.asarray(value, dtype=np.float64)
    except (TypeError, ValueError):
        raise ValueError(
            f"class_proportions must be 'equal', 'labels' or one positive number per class, got {value!r}"
        ) from None
    if proportions.shape != (n_classes,):
        raise ValueError(f"class_proportions must hold one number per class ({n_classes}), got shape "
                         f"{proportions.shape}")
    if not np.all(np.isfinite(proportions)) or np.any(proportions <= 0):
        raise ValueError("class_proportions must be finite and > 0")
    return np.ascontiguousarray(proportions)


def _link_to_nearest_labeled(X, labels, distributions, components, threads, precomputed=False):
    """Gives every component without a label (labels -1) the label and distribution of the sample of
    a labeled component nearest to it (the closest pair; ties: the lowest sample); in place. With
    ``precomputed``, ``X`` holds distances, and a component of a neighbour graph with no stored
    distance to a labeled component stays at -1. Returns the number of samples so labeled."""
    unlabeled = np.flatnonzero(labels < 0)
    if precomputed:
        gap, nearest = nearest_labeled_of_distances(X, labels)
    else:
        donors = np.flatnonzero(labels >= 0)
        gap, nearest = nearest_in_pieces(KDTree(X[donors]), X[unlabeled], workers=threads)
        nearest = donors[nearest]
    owner = components[unlabeled]
    order = np.lexsort((gap, owner))  # by component, then distance; stable: the lowest sample first
    first = order[np.r_[True, owner[order][1:] != owner[order][:-1]]]
    donor_of = np.full(int(components.max()) + 1, -1, dtype=np.int64)
    donor_of[owner[first]] = nearest[first]
    chosen = donor_of[owner]
    linked = chosen >= 0
    labels[unlabeled[linked]] = labels[chosen[linked]]
    distributions[unlabeled[linked]] = distributions[chosen[linked]]
    return int(np.count_nonzero(linked))
