"""Estimators in the scikit-learn style that chain the compiled kernels into the three methods.

Every estimator takes a data matrix ``X`` and a partial labelling ``y`` (a class value for a
labeled sample, -1 for an unlabeled one) and completes the labelling. Class values may be of any
integer or string type: they are mapped to the codes 0 .. K-1 that the kernels work with and the
results are mapped back, so ``labels_`` holds the caller's own class values.
"""

from __future__ import annotations

import math
import numbers
import os
import sys
import time
import warnings
from contextlib import contextmanager

from typing import TYPE_CHECKING, Any, Literal

import numpy as np
from numpy.typing import ArrayLike, NDArray
from scipy.spatial import KDTree
from scipy.spatial.distance import cdist, pdist
from sklearn.base import BaseEstimator
from sklearn.exceptions import DataConversionWarning
from sklearn.metrics import DistanceMetric
from sklearn.neighbors import BallTree
from sklearn.utils.validation import check_is_fitted
from threadpoolctl import threadpool_limits

from .algorithms.src.quorim.binaries import quorim_core, quorim_postprocess
from .algorithms.src.scale.binaries import tree_stages
from .algorithms.src.scale.binaries import density_stages
from .algorithms.src.treleck.binaries import treleck_core, treleck_mst
from .algorithms.src.scale.binaries import graph_stages, neighbours
from .algorithms.src.velmar.binaries import nearmesh, velmar_bfs, velmar_connect
from ._nearest import NearestFitted
from ._conventions import TransductiveClassifierMixin, is_missing_label, one_hot, refuse_sparse, whole_number_classes
from ._parallel import limit_blas_threads, resolve_n_jobs
from ._precomputed import complete_from_distances, kth_of_rows, neighbourhoods_within, spanning_tree_of_distances

try:  # scikit-learn >= 1.6
    from sklearn.utils.validation import validate_data as _validate_data
except ImportError:  # pragma: no cover - older scikit-learn

    def _validate_data(estimator, X, **kwargs):
        return estimator._validate_data(X, **kwargs)


if TYPE_CHECKING:
    from typing_extensions import Self

__all__ = ["GraphClustering", "TreeCutClustering", "DensityClustering"]

_INT32_MAX = 2**31 - 1
# The graph method's neighbour count when none is given (fewer on data of at most this many samples).
DEFAULT_K = 10
# Tree-cut labels travel as int8: codes 0 .. 126, -1 unlabeled.
_TREE_MAX_CLASSES = 127
_GIB = 2**30
# Touched memory of the dense path's containers per sample (see tree_cut_memory).
_TREE_CONTAINER_BYTES_PER_SAMPLE = 10240
# predict() finds the nearest fitted sample with a k-d tree: in the estimator's metric where that is
# a Minkowski distance, Euclidean otherwise.
_MINKOWSKI_POWERS = {"cityblock": 1, "manhattan": 1, "l1": 1, "chebyshev": np.inf, "infinity": np.inf}


# ---- labels -----------------------------------------------------------------------------------------


def _unlabeled_mask(y):
    """Which entries of ``y`` mark an unlabeled sample.

    -1 in any numeric or object array; NaN in float arrays; in string and object arrays also
    the empty string, "-1", None, NaN and pandas' NA. In an unsigned array, the largest value of its type
    (2**N - 1, which -1 becomes when a -1-marked labelling is cast to it) marks unlabeled samples.
    """
    kind = y.dtype.kind
    if kind == "i":
        return y == -1
    if kind == "u":
        return y == np.iinfo(y.dtype).max
    if kind == "b":
        return np.zeros(y.shape, dtype=bool)
    if kind == "f":
        return np.isnan(y) | (y == -1)
    if kind in "US":
        empty, minus_one = ("", "-1") if kind == "U" else (b"", b"-1")
        return (y == empty) | (y == minus_one)
    if kind == "O":
        return np.fromiter((is_missing_label(v) for v in y), dtype=bool, count=y.shape[0])
    raise ValueError(f"y must hold integer or string class values, got dtype {y.dtype}")


def _encode_labels(y, n_samples, owner="this estimator"):
    """``(codes, classes)``: int64 codes 0 .. K-1 (-1 unlabeled) and the sorted class values."""
    if y is None:
        raise ValueError(
            f"{owner} requires y to be passed, but the target y is None: give the partial labelling, "
            "a class value for each labeled sample and -1 for each unlabeled one"
        )
    y = np.asarray(y)
    if y.ndim == 2 and y.shape[1] == 1:
        warnings.warn(
            "A column-vector y was passed when a 1d array was expected: y is read as its one column",
            DataConversionWarning,
            stacklevel=3,
        )
        y = y[:, 0]
    if y.ndim != 1:
        raise ValueError(f"y must be one-dimensional, got an array of shape {y.shape}")
    if y.shape[0] != n_samples:
        raise ValueError(f"y has {y.shape[0]} labels but X has {n_samples} samples")
    unlabeled = _unlabeled_mask(y)
    labeled = ~unlabeled
    if not labeled.any():
        raise ValueError("y holds no labeled sample: at least one sample needs a class (-1 marks unlabeled ones)")
    values = y[labeled]
    if values.dtype.kind == "O":
        # Let NumPy pick one concrete type for the class values (int, float or str).
        kinds = {"str" if isinstance(v, (str, bytes)) else "number" for v in values}
        if len(kinds) > 1:
            raise ValueError("y mixes numbers and strings as class values")
        values = np.array(values.tolist())
        if values.dtype.kind not in "iufbUS":
            raise ValueError(f"y must hold integer or string class values, got {values.dtype}")
    classes, inverse = np.unique(values, return_inverse=True)
    classes = whole_number_classes(classes)
    codes = np.full(n_samples, -1, dtype=np.int64)
    codes[labeled] = inverse.reshape(-1)
    return codes, classes


def _decode_labels(codes, classes):
    """Class values for ``codes``; a code of -1 (a sample the method left unreached) stays -1."""
    codes = np.asarray(codes, dtype=np.int64)
    reached = codes >= 0
    if reached.all():
        return classes[codes]
    if classes.dtype.kind == "i" or (classes.dtype.kind == "u" and classes.max() <= np.iinfo(np.int64).max):
        dtype = np.result_type(classes.dtype, np.int8) if classes.dtype.kind == "i" else np.int64
    elif classes.dtype.kind == "f":
        dtype = classes.dtype
    else:
        dtype = object
    labels = np.full(codes.shape[0], -1, dtype=dtype)
    labels[reached] = classes[codes[reached]]
    return labels


# ---- parameter checks ---------------------------------------------------------------------------------


def _check_int(name, value, low, high=_INT32_MAX):
    if isinstance(value, (bool, np.bool_)) or not isinstance(value, numbers.Integral):
        raise TypeError(f"{name} must be an integer, got {type(value).__name__}")
    if not low <= value <= high:
        upper = "" if high == _INT32_MAX else f" and <= {high}"
        raise ValueError(f"{name} must be >= {low}{upper}, got {value}")
    return int(value)


def _check_real(name, value):
    if isinstance(value, (bool, np.bool_)) or not isinstance(value, numbers.Real) or math.isnan(value):
        raise TypeError(f"{name} must be a real number, got {value!r}")
    return float(value)


def _check_metric_name(value):
    if not isinstance(value, str):
        raise TypeError(f"metric must be a string, got {type(value).__name__}")
    return value


def _available_memory():
    """Bytes of memory this machine can still give a process, or None where unknown."""
    try:
        with open("/proc/meminfo") as meminfo:
            fields = dict(line.split(":", 1) for line in meminfo)
        total = 0
        for key in ("MemAvailable", "SwapFree"):
            total += int(fields[key].split()[0]) * 1024
        return total
    except (OSError, KeyError, ValueError):
        pass
    try:
        return os.sysconf("SC_PHYS_PAGES") * os.sysconf("SC_PAGE_SIZE")
    except (AttributeError, ValueError, OSError):
        return None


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


def _is_dask_array(X):
    """Whether ``X`` is a Dask array (never imports Dask: without it loaded, nothing is one)."""
    dask_array = sys.modules.get("dask.array")
    return dask_array is not None and isinstance(X, dask_array.Array)


_METHOD_NAMES = {
    "GraphClustering": "graph method",
    "TreeCutClustering": "tree-cut method",
    "DensityClustering": "density method",
}


def _check_square_distances(D):
    """A precomputed distance matrix must be square, non-negative, with a zero diagonal."""
    if D.shape[0] != D.shape[1]:
        raise ValueError(f"with metric='precomputed', X must be a square distance matrix, got shape {D.shape}")
    if (D < 0).any():
        raise ValueError("with metric='precomputed', X must hold distances: it has negative entries")
    if D.shape[0] and np.abs(np.diagonal(D)).max() > 0:
        raise ValueError("with metric='precomputed', X must hold distances: its diagonal is not zero")
    if not np.array_equal(D, D.T):
        raise ValueError("with metric='precomputed', X must be symmetric: the distance from a to b is that from b to a")


def _check_samples(estimator, X, reset):
    """``X`` as a C-contiguous float64 matrix of finite numbers (feature count recorded or checked)."""
    try:
        X = _validate_data(estimator, X, reset=reset, dtype="numeric")
    except ValueError as error:
        if "strings" in str(error):
            raise ValueError("X must hold numbers: it holds strings; convert the features to numeric values") from None
        raise
    return np.ascontiguousarray(X, dtype=np.float64)


# Distances of each metric as a power sum: (sum |x_f - y_f|^power)^(1/power), or the plain sum for
# a metric without the root; inf is the largest difference. Cosine and correlation multiply values
# (dot products), so their size goes by the values' magnitude rather than their spread. Metrics
# not listed (boolean, haversine, ...) are not checked.
_METRIC_POWERS = {
    "euclidean": (2, True), "l2": (2, True), "seuclidean": (2, True), "mahalanobis": (2, True),
    "sqeuclidean": (2, False), "cosine": (2, True), "correlation": (2, True),
    "cityblock": (1, True), "manhattan": (1, True), "l1": (1, True), "canberra": (1, True), "braycurtis": (1, True),
    "chebyshev": (np.inf, True), "infinity": (np.inf, True),
}
_FLOAT64_MAX = float(np.finfo(np.float64).max)
_FLOAT32_MAX = float(np.finfo(np.float32).max)


def _distance_overflow(X, metric, p, largest_distance, column_sums):
    """Why ``X`` overflows the distance computation of ``metric`` (None when it does not).

    The largest distance that two samples can have is bounded by the features' spreads (their
    ranges; magnitudes for the metrics that multiply values); it must stay below
    ``largest_distance`` and so must the power sum it comes from; it must not lie below the
    smallest normal float of the same precision (all distances would be rounded to a few values or
    to 0). With ``column_sums`` the
    column sums (centroids) must stay finite as well.
    """
    if X.size == 0:
        return None
    if metric == "precomputed":  # X holds the distances themselves
        largest = float(np.abs(X).max())
        if largest > largest_distance:
            return (f"the given distances reach {largest:.3g}, beyond the largest this method can hold "
                    f"({largest_distance:.3g})")
        return None
    power, root = (p, True) if metric == "minkowski" else _METRIC_POWERS.get(metric, (None, True))
    if power is None:
        return None
    with np.errstate(over="ignore", invalid="ignore"):
        if metric in ("cosine", "correlation"):
            spread = np.abs(X).max(axis=0)
            what = "magnitude"
        else:
            spread = X.max(axis=0) - X.min(axis=0)
            what = "spread (largest minus smallest value)"
    feature = int(np.argmax(spread))
    widest = float(spread[feature])
    detail = f"feature {feature} has a {what} of {widest:.3g}"
    if not np.isfinite(widest):
        return f"{detail.replace(f'{widest:.3g}', 'beyond the largest 64-bit float')}, so distances cannot be computed"
    if column_sums:
        magnitude = np.abs(X).max(axis=0)
        if np.any(magnitude > _FLOAT64_MAX / X.shape[0]):
            feature = int(np.argmax(magnitude))
            return (f"feature {feature} holds values up to {magnitude[feature]:.3g}, so its sum over the "
                    f"{X.shape[0]} samples (for the class centroids) overflows 64-bit floats")
    if widest == 0:
        return None
    if power == np.inf:
        log_largest = math.log(widest)
    else:
        log_sum = power * math.log(widest) + math.log(float(np.sum((spread / widest) ** power)))
        if log_sum > math.log(_FLOAT64_MAX):
            return (f"{detail}, so the {metric} distance sums (of differences to the power {power:g}) reach about "
                    f"1e{log_sum / math.log(10):.0f}, beyond the largest 64-bit float ({_FLOAT64_MAX:.3g})")
        log_largest = log_sum / power if root else log_sum
    single = largest_distance <= _FLOAT32_MAX
    kind = "32-bit" if single else "64-bit"
    if log_largest > math.log(largest_distance):
        return (f"{detail}, so {metric} distances between samples reach about 1e{log_largest / math.log(10):.0f}, "
                f"beyond the largest this method can hold ({largest_distance:.3g}, in {kind} floats)")
    smallest = float(np.finfo(np.float32 if single else np.float64).smallest_normal)
    if log_largest < math.log(smallest):
        return (f"{detail}, so every {metric} distance between samples is below 1e{log_largest / math.log(10):.0f}, "
                f"too small for the {kind} floats that hold them (smallest normal {smallest:.3g})")
    return None


# ---- the common estimator -----------------------------------------------------------------------------


class _SemiSupervisedClustering(TransductiveClassifierMixin, BaseEstimator):
    """What the three methods share: input checks, label mapping, timing, predict, score.

    They are transductive classifiers in the manner of scikit-learn's ``LabelSpreading``:
    ``fit(X, y)`` completes the labelling ``y`` of ``X`` (``labels_``, also ``transduction_``),
    ``predict`` and ``predict_proba`` answer for new samples from the nearest fitted sample, and
    ``score`` is the accuracy on the labeled entries of ``y``.
    """

    # (largest distance the method can hold, whether it sums columns): see `_distance_overflow`.
    # The graph method adds two float32 distances before it compares them.
    _distance_limits = (_FLOAT32_MAX / 2, False)
    # Parameters that, besides the data's shape, say how large a problem is (in MemoryError messages).
    _size_params = ()

    def __sklearn_tags__(self):
        tags = super().__sklearn_tags__()
        tags.target_tags.required = True
        tags.input_tags.pairwise = self._precomputed()
        return tags

    def _precomputed(self):
        return getattr(self, "metric", None) == "precomputed"

    def fit(self, X: ArrayLike, y: ArrayLike) -> Self:
        """Complete the partial labelling ``y`` of the samples ``X``.

        Parameters
        ----------
        X : array-like of shape (n_samples, n_features), or (n_samples, n_samples)
            The samples; numeric and finite. With ``metric="precomputed"``, the square matrix of
            distances between the samples.
        y : array-like of shape (n_samples,)
            A class value (integers, strings, or whole numbers in a float ``y``) for each labeled
            sample, and for each unlabeled one -1, NaN, pandas' ``<NA>``, None, "" or "-1".

        Returns
        -------
        self
        """
        refuse_sparse(X, _METHOD_NAMES[type(self).__name__])
        X = _check_samples(self, X, reset=True)
        if self._precomputed():
            _check_square_distances(X)
        if not X.flags.writeable:  # the kNN kernel takes writable buffers only
            X = X.copy()
        codes, classes = _encode_labels(y, X.shape[0], type(self).__name__)
        params = self._checked_params(X, codes, classes)
        metric = params.get("metric", "euclidean")
        overflow = _distance_overflow(X, metric, params.get("p", 2), *self._distance_limits)
        if overflow is not None:
            raise ValueError(
                f"X's scale does not fit the distance computation of {type(self).__name__}: {overflow}. "
                "Scale the features, for example with sklearn.preprocessing.StandardScaler "
                "(--standardize on the command line)"
            )
        self._problem = (
            f"{X.shape[0]} samples, {X.shape[1]} features, {int(np.count_nonzero(codes >= 0))} labeled, "
            f"{len(classes)} classes" + "".join(f", {name}={params[name]}" for name in self._size_params if name in params)
        )
        self.stage_times_ = {}
        start = time.perf_counter()
        params = self._choose_by_holdout(X, codes, params)
        for name in self._reported_params:
            setattr(self, f"{name}_", params[name])
        result = self._run(X, codes, params)
        self.stage_times_["total"] = time.perf_counter() - start
        self.classes_ = classes
        self.labels_ = _decode_labels(result, classes)
        self.transduction_ = self.labels_
        self._distributions = self._label_distributions(result, len(classes))
        self._fitted_codes = result
        self._fit_X = X
        self._nearest_fitted = NearestFitted(X, self._query_p())
        return self

    def _choose_by_holdout(self, X, codes, params):
        """``params`` with the value "holdout" of ``_holdout_parameter`` replaced by the candidate
        that recovers the most held-out labels (or the default, with a warning, when some class
        has fewer than two labeled samples); the candidates' scores go to ``holdout_scores_``."""
        name = self._holdout_parameter
        if name is None or not isinstance(params.get(name), str) or params[name] != "holdout":
            return params
        from .model_selection import NotEnoughLabels, choose_by_holdout, holdout_candidates

        with self._stage("holdout selection"):
            try:
                value, scores = choose_by_holdout(self, X, codes, name, holdout_candidates(self, X, params))
            except NotEnoughLabels as reason:
                value, scores = self._holdout_fallback(X), {}
                warnings.warn(f"{reason}: {name} takes its default instead", UserWarning, stacklevel=3)
        self.holdout_scores_ = scores
        return {**params, name: value}

    _holdout_parameter = None
    _reported_params = ()

    def _label_distributions(self, codes, n_classes):
        """Degree of belief per class for every fitted sample, or None where the rows are one-hot
        (the tree cut and the density method decide each sample outright; all zeros where
        unreached): those are built from the codes when asked for, since n_samples x n_classes
        floats held after every fit would outweigh all else a large fit keeps."""
        return None

    @property
    def label_distributions_(self) -> NDArray[np.float64]:
        """ndarray of shape (n_samples, n_classes): see the estimator's Attributes."""
        if "_distributions" not in self.__dict__:
            raise AttributeError(f"{type(self).__name__} has no label_distributions_ before fit")
        if self._distributions is None:
            return one_hot(self._fitted_codes, len(self.classes_))
        return self._distributions

    def _distribution_rows(self, indices):
        if self._distributions is None:
            return one_hot(self._fitted_codes[indices], len(self.classes_))
        return self._distributions[indices]

    def fit_predict(self, X: ArrayLike, y: ArrayLike) -> NDArray[Any]:
        """Fit and return ``labels_``: the completed labelling of ``X``."""
        return self.fit(X, y).labels_

    def predict(self, X: ArrayLike) -> NDArray[Any]:
        """The label of the nearest fitted sample for every row of ``X``.

        The fitted samples' k-d tree is built by the first call and reused by the next ones. A Dask
        array is predicted lazily, block by block of rows: the result is a Dask array. With
        ``metric="precomputed"``, ``X`` holds the distances from the new samples to the fitted ones.
        """
        check_is_fitted(self, "labels_")
        if _is_dask_array(X):
            from .distributed import predict_blocks

            return predict_blocks(self, X)
        return self.labels_[self._nearest_indices(X)]

    def _nearest_indices(self, X):
        """Index of the nearest fitted sample for every row of ``X``."""
        check_is_fitted(self, "labels_")
        refuse_sparse(X, _METHOD_NAMES[type(self).__name__])
        if self._precomputed():
            shape = np.shape(X)
            if len(shape) == 2 and shape[1] != self._fit_X.shape[0]:
                raise ValueError(
                    f"with metric='precomputed', X must hold the distances to the {self._fit_X.shape[0]} fitted "
                    f"samples (one column each), got {shape[1]} columns"
                )
            return np.argmin(_check_samples(self, X, reset=False), axis=1).astype(np.intp)
        X = _check_samples(self, X, reset=False)
        return self._nearest_fitted.query(X, workers=self._threads())

    def _query_p(self):
        return 2

    def _threads(self):
        """Threads for the native loops, from ``n_jobs`` (all cores when None)."""
        return resolve_n_jobs(getattr(self, "n_jobs", None))

    def _progress(self, stage):
        """A ``progress(done, total)`` callable for a native loop of ``stage``, or None when not verbose.

        The native loops call it every few seconds while they run.
        """
        if not self.verbose:
            return None
        name = type(self).__name__

        def report(done, total):
            share = 100.0 * done / total if total else 100.0
            print(f"[{name}] {stage}: {share:.0f}% ({done} of {total})", flush=True)

        return report

    @contextmanager
    def _stage(self, name):
        start = time.perf_counter()
        try:
            yield
        except MemoryError as error:
            # The kernel's own message stays on the chained error.
            raise MemoryError(
                f"{type(self).__name__} ran out of memory in its {name} stage "
                f"({getattr(self, '_problem', 'size unknown')})"
            ) from error
        elapsed = time.perf_counter() - start
        self.stage_times_[name] = self.stage_times_.get(name, 0.0) + elapsed
        if self.verbose:
            print(f"[{type(self).__name__}] {name}: {elapsed:.3f} s", flush=True)


class GraphClustering(_SemiSupervisedClustering):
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
    algorithm : {"auto", "kd_tree", "brute"}, default="auto"
        How the k nearest neighbours are found; all three find the exact neighbours and give
        the same graph and labels. "kd_tree" searches a k-d tree (fastest in up to 4 or 5
        dimensions), "brute" compares samples block by block, passing over blocks too far away
        to matter (faster from 5 or 6 dimensions on), "auto" picks by the number of features
        and samples. Neighbours at equal distance are ranked by sample index; the single-threaded
        ``nearmesh.mutual_knn`` may rank them in another order, so on data with distance ties
        the samples kept for the k-th place, and with them the graph, may differ from its.
    n_jobs : int or None, default=None
        Threads for the native loops: None or -1 all cores, -2 all but one, a positive number
        that many (BLAS included).
    backend : None, "dask", distributed.Client or sorvane.distributed.DaskBackend, default=None
        Where the two heavy stages run (the neighbour search, by blocks of query rows, and the
        informative-edge selection, by blocks of labeled samples). None: here, on ``n_jobs``
        threads. A Dask client, "dask" (the current default client) or a ``DaskBackend`` (a client
        and the task sizes): as tasks on that Dask cluster, with the rest of the fit here; the
        labels are the same. Needs the extra ``sorvane[dask]``. Use "dask" or a ``DaskBackend``
        without a client where the estimator is cloned or pickled: a client object cannot be
        copied. See docs/distributed.md.

    Attributes
    ----------
    labels_ : ndarray of shape (n_samples,)
        The completed labelling in the caller's class values. A sample that could not be linked
        to any labeled sample holds -1 (in an integer array; in a string or object labelling the
        integer -1 among the class values).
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
    """

    _size_params = ("k",)
    _holdout_parameter = "k"
    _reported_params = ("k",)

    def _holdout_fallback(self, X):
        """The default k: 10, below the number of samples."""
        return min(DEFAULT_K, X.shape[0] - 1)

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
        algorithm: Literal["auto", "kd_tree", "brute"] = "auto",
        n_jobs: int | None = None,
        backend: object = None,
    ) -> None:
        self.k = k
        self.max_iterations = max_iterations
        self.tolerance = tolerance
        self.verbose = verbose
        self.algorithm = algorithm
        self.n_jobs = n_jobs
        self.backend = backend

    def _checked_params(self, X, codes, classes):
        n = X.shape[0]
        if isinstance(self.k, str) and self.k == "holdout":
            k = "holdout"
            if n < 2:
                raise ValueError(f"the graph method needs at least 2 samples (n_samples={n})")
        else:
            k = self._holdout_fallback(X) if self.k is None else _check_int("k", self.k, 1)
            if k >= n or k < 1:
                raise ValueError(f"k={k} must be below the number of samples (n_samples={n})")
        max_iterations = _check_int("max_iterations", self.max_iterations, 0, 2**63 - 1)
        tolerance = _check_real("tolerance", self.tolerance)
        if tolerance < 0:
            raise ValueError(f"tolerance must be >= 0 (0 runs all max_iterations sweeps), got {tolerance}")
        algorithm = self._search_algorithm(X)
        self._threads()  # n_jobs checked up front
        self._backend()  # and backend (with Dask installed and a client to use)
        return {"k": k, "max_iterations": max_iterations, "tolerance": tolerance, "algorithm": algorithm}

    def _search_algorithm(self, X):
        """The neighbour search for ``X``: ``algorithm``, with "auto" resolved."""
        if not isinstance(self.algorithm, str) or self.algorithm not in _SEARCH_ALGORITHMS:
            raise ValueError(f"algorithm must be one of 'auto', 'kd_tree', 'brute', got {self.algorithm!r}")
        if self.algorithm != "auto":
            return self.algorithm
        return _auto_search_algorithm(*X.shape)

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
        if cluster is not None:
            knn_indices, knn_distances = cluster.kneighbors(X, k, algorithm, progress)
        else:
            with limit_blas_threads(self.n_jobs):
                knn_indices, knn_distances = neighbours.kneighbors(X, k, algorithm, threads, progress=progress)
        indptr, mutual, weights = neighbours.mutual_graph(knn_indices, knn_distances, threads)
        return indptr, mutual, weights, knn_indices, knn_distances

    def _run(self, X, codes, params):
        k = params["k"]
        threads = self._threads()
        labeled = np.flatnonzero(codes >= 0)
        with _dask_fit(self._backend()) as cluster:
            with self._stage("mutual_knn"):
                indptr, mutual, mutual_weights, knn_connections, knn_weights = self._neighbour_graph(X, k, cluster)
            with self._stage("informative_edges"):
                if cluster is not None:
                    connections, weights = cluster.informative_edges(
                        X, X[labeled], indptr, mutual, mutual_weights, k, self._progress("informative edges (tasks done)")
                    )
                else:
                    connections, weights = graph_stages.informative_edges(
                        X, X[labeled], indptr, mutual, mutual_weights, k, threads,
                        progress=self._progress("informative edges (labeled samples done)"),
                    )
        del indptr, mutual, mutual_weights
        data = _GraphLabels(X.shape[0], labeled)
        with self._stage("find_connected_components"):
            components, flags = velmar_bfs.find_connected_components(data, connections)
        with self._stage("connect_unlabeled"):
            connections, weights = _room_for_links(connections, weights, knn_connections, flags, k)
            linked_all = True
            try:
                velmar_connect.connect_unlabeled(knn_connections, knn_weights, components, flags, connections, weights)
            except SystemError as error:
                # Some components have no nearest-neighbour path to a labeled sample: the links made
                # so far stay, and propagation leaves those samples at -1.
                if str(error) != "NO PROGRESS :)":
                    raise
                linked_all = False
        del components
        with self._stage("weighted_label_propagation"):
            labels, self._votes, self.n_iter_ = graph_stages.propagate(
                connections, weights, codes.astype(np.int32), params["max_iterations"], params["tolerance"],
                progress=self._progress("label propagation (samples labeled)"),
            )
        unreached = int(np.count_nonzero(labels == -1))
        if unreached:
            unlinked = 0
            if not linked_all:
                _, linked = velmar_bfs.find_connected_components(data, connections)
                unlinked = int(np.count_nonzero(linked == 0))
            warnings.warn(_unreached_message(unreached, unlinked, labels.shape[0], params), UserWarning, stacklevel=3)
        return labels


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


_SEARCH_ALGORITHMS = ("auto", "kd_tree", "brute")


def _auto_search_algorithm(n_samples, n_features):
    """The faster exact neighbour search for data of this shape, from measured crossovers.

    Seconds for k=10 on make_blobs data (10 centres), 2 threads, kd_tree / brute (a busy
    machine: only the ratios count): n=20000: d=3 0.07/0.16, d=4 0.09/0.15, d=5 0.12/0.17,
    d=6 0.17/0.21; n=100000: d=3 0.36/1.20, d=4 0.86/1.69, d=5 1.81/1.69, d=6 2.83/1.74,
    d=8 4.9/2.0, d=16 9.9/2.9; n=300000: d=6 16.6/7.7; n=1000000: d=3 5.1/44.6, d=4 15.1/51.9,
    d=5 26.3/59.2.
    """
    if n_features <= 4 or (n_features == 5 and n_samples > 100000):
        return "kd_tree"
    return "brute"


def _room_for_links(connections, weights, knn_connections, flags, k):
    """The informative-edge pair, moved into wider containers if linking could overflow a list.

    Each list of that pair holds at most k edges (a subset of the mutual neighbours) in room for
    3k. Linking adds to a list of vertex x at most one edge for x itself and one for every
    unlabeled-component vertex whose neighbour row holds x, so a hub of many such rows can need
    more room. The copy keeps every list's order, so the result is that of unbounded lists.
    """
    unlabeled_rows = knn_connections[flags == 0]
    if unlabeled_rows.size == 0:
        return connections, weights
    n = flags.shape[0]
    needed = k + 1 + int(np.bincount(unlabeled_rows.ravel(), minlength=n).max())
    if needed <= 3 * k:
        return connections, weights
    max_size = -(-needed // 3)
    wider_connections = nearmesh.GraphWrapper(n, 0, max_size, True)
    wider_weights = nearmesh.GraphWrapper(n, 1, max_size)
    for i in range(n):
        for value in connections.to_numpy(i).tolist():
            wider_connections.append(i, value)
        for value in weights.to_numpy(i).tolist():
            wider_weights.append(i, value)
    return wider_connections, wider_weights


class TreeCutClustering(_SemiSupervisedClustering):
    """Tree-cut method: the minimum spanning tree cut between differently labeled samples.

    Builds the minimum spanning tree of the complete distance graph, cuts tree edges heaviest
    first, among the edges on paths between differently labeled samples only, until no two labels
    are connected, and gives every piece the label it holds.

    Parameters
    ----------
    metric : str, default="euclidean"
        A distance name of ``scipy.spatial.distance.pdist``, or "precomputed": ``X`` is then the
        square matrix of distances between the samples (and, for ``predict``, the distances from
        the new samples to the fitted ones).
    verbose : bool, default=False
        Print each stage with its time, and the progress of long stages every few seconds.
    algorithm : {"auto", "dense", "scalable"}, default="auto"
        How the tree is built and cut. "dense" builds the tree from the full distance matrix and
        cuts it edge by edge: memory grows with the square of the number of samples and it takes
        at most 127 classes. "scalable" builds the tree without a distance matrix (Borůvka rounds
        over a k-d tree for Euclidean distances in up to 16 dimensions, otherwise Prim's algorithm
        computing each row of distances when it needs it, over ``n_jobs`` threads) and labels it by
        joining its edges lightest first unless they would connect two classes: memory grows
        with the number of samples, any number of classes. "auto" takes "dense" only for small
        problems, where it is the faster, that fit in memory and have at most 127 classes.
    n_jobs : int or None, default=None
        Threads of the scalable path: None or -1 for all cores, -2 for all but one, a positive
        count for that many.

    Attributes
    ----------
    labels_, transduction_, classes_, stage_times_, n_features_in_ : as for :class:`GraphClustering`.
    label_distributions_ : ndarray of shape (n_samples, n_classes)
        One-hot rows: the cut gives every piece of the tree one label outright, with no degree of
        belief to report.
    algorithm_ : str
        The path the last fit took, "dense" or "scalable".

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
    (see :func:`sorvane.estimators.tree_cut_memory`).
    """

    # Prim's tree holds its weights as float32.
    _distance_limits = (_FLOAT32_MAX, False)

    def __init__(
        self,
        metric: str = "euclidean",
        verbose: bool = False,
        algorithm: Literal["auto", "dense", "scalable"] = "auto",
        n_jobs: int | None = None,
    ) -> None:
        self.metric = metric
        self.verbose = verbose
        self.algorithm = algorithm
        self.n_jobs = n_jobs

    def _checked_params(self, X, codes, classes):
        metric = _check_metric_name(self.metric)
        if self.algorithm not in _TREE_ALGORITHMS:
            raise ValueError(f"algorithm must be one of {', '.join(map(repr, _TREE_ALGORITHMS))}, got {self.algorithm!r}")
        threads = self._threads()
        if X.shape[0] >= 2 and metric != "precomputed":
            try:
                pdist(X[:2], metric=metric)
            except ValueError as error:
                if "Unknown" in str(error):
                    raise ValueError(f"metric {metric!r} is not a distance known to scipy's pdist") from error
        n = X.shape[0]
        too_many_classes = len(classes) > _TREE_MAX_CLASSES
        needed, parts = tree_cut_memory(n)
        available = _available_memory()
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
                detail = ", ".join(f"{name} {size / _GIB:.1f} GiB" for name, size in parts.items())
                raise MemoryError(
                    f"tree-cut clustering of {n} samples needs about {needed / _GIB:.1f} GiB ({detail}), "
                    f"more than the {available / _GIB:.1f} GiB of memory available on this machine; "
                    "algorithm='scalable' needs memory in proportion to the samples"
                )
        return {"metric": metric, "algorithm": algorithm, "threads": threads}

    def _query_p(self):
        return _MINKOWSKI_POWERS.get(self.metric, 2)

    def _run(self, X, codes, params):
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


_TREE_ALGORITHMS = ("auto", "dense", "scalable")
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


class DensityClustering(_SemiSupervisedClustering):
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
        about a quarter of the samples are dense. "holdout" chooses among the 0.1, 0.25, 0.5,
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
    p : int, default=2
        Minkowski power, used with ``metric="minkowski"``.
    threshold : int, default=-1
        Dissolving threshold on the class codes (the positions in ``classes_``): -1 dissolves
        only the clusters that no class reached; t > 0 dissolves the first t classes as well
        before their samples are reassigned. A threshold at or above the number of classes
        dissolves them all and leaves every sample at -1 (with a warning).
    algorithm : {"auto", "kd_tree", "brute"}, default="auto"
        How the radius neighbourhoods (and the automatic ``eps``) are found. "kd_tree": a native
        k-d tree over all ``n_jobs`` cores; "brute": every pair by blocks of rows (in many
        dimensions screened by matrix products first); "auto": the k-d tree, which measured
        faster than brute force at every dimension tried (2 to 128) on clustered data and
        within 20% of it on structureless data. The native paths serve the Minkowski family ("minkowski" with any
        ``p``, "euclidean", "l2", "manhattan", "cityblock", "l1", "chebyshev", "infinity"); for
        other metrics "auto" runs the single-threaded kernels (SciPy's k-d tree or scikit-learn's
        ball tree), and "kd_tree" or "brute" is a ValueError; with "precomputed" the matrix's rows
        are read whatever ``algorithm`` says, except that "kd_tree" (which needs features) is a
        ValueError. ``verbose`` names the path in its
        stage names. Every path decides "within ``eps``" as the single-threaded kernels do (the
        same sums in the same order against ``eps`` squared or to the power ``p``), so the
        labels are the same; only where a distance equals ``eps`` up to rounding may a pair be
        in one path's neighbourhood and not in another's (the trees also take or skip whole
        boxes on bounds that round differently), and the labels may then differ.
    n_jobs : int or None, default=None
        Threads for the native paths: None or -1 all cores, -2 all but one, a positive count.
    verbose : bool, default=False
        Print each stage with its time.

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
    """

    # Distances in float64; the post-processing sums every column for the class centroids.
    _distance_limits = (_FLOAT64_MAX, True)
    _size_params = ("min_samples",)
    _holdout_parameter = "eps"

    def _holdout_fallback(self, X):
        """The default eps: None, which the fit resolves as "auto"."""
        return None

    eps_: float
    holdout_scores_: dict[float, float]

    def __init__(
        self,
        eps: float | Literal["auto", "holdout"] = "auto",
        min_samples: int = 5,
        metric: str = "minkowski",
        p: int = 2,
        threshold: int = -1,
        algorithm: Literal["auto", "kd_tree", "brute"] = "auto",
        n_jobs: int | None = None,
        verbose: bool = False,
    ) -> None:
        self.eps = eps
        self.min_samples = min_samples
        self.metric = metric
        self.p = p
        self.threshold = threshold
        self.algorithm = algorithm
        self.n_jobs = n_jobs
        self.verbose = verbose

    def _checked_params(self, X, codes, classes):
        min_samples = _check_int("min_samples", self.min_samples, 1)
        metric = _check_metric_name(self.metric)
        p = _check_int("p", self.p, 1)
        threshold = _check_int("threshold", self.threshold, -1)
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
            if largest > math.sqrt(_FLOAT64_MAX / max(X.shape[0], 1)):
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
            eps = _check_real("eps", self.eps)
            if not eps > 0:
                raise ValueError(f"eps must be a positive number, 'auto' or 'holdout', got {self.eps!r}")
        algorithm = self.algorithm
        if algorithm not in _DENSITY_ALGORITHMS:
            raise ValueError(f"algorithm must be one of {', '.join(map(repr, _DENSITY_ALGORITHMS))}, got {algorithm!r}")
        search = _radius_reduction(metric, p)
        if metric == "precomputed":
            if algorithm == "kd_tree":
                raise ValueError(
                    "algorithm='kd_tree' needs feature vectors, not metric='precomputed': with a distance matrix "
                    "the neighbourhoods are read from its rows (algorithm='auto' or 'brute')"
                )
            algorithm = "precomputed"
        elif algorithm == "auto":
            algorithm = None if search is None else "kd_tree"
        elif search is None:
            raise ValueError(
                f"algorithm={algorithm!r} serves the Minkowski family of metrics only, not metric={metric!r}: "
                "use algorithm='auto'"
            )
        self._threads()  # n_jobs checked before any work
        return {
            "eps": eps, "min_samples": min_samples, "metric": metric, "p": p, "threshold": threshold,
            "algorithm": algorithm, "search": search, "completion": _centroid_distance(metric, p),
        }

    def _query_p(self):
        return self.p if self.metric == "minkowski" else _MINKOWSKI_POWERS.get(self.metric, 2)

    def _run(self, X, codes, params):
        if params["algorithm"] == "precomputed":
            return self._run_on_distances(X, codes, params)
        eps = params["eps"]
        if eps is None:
            with self._stage("auto eps"):
                eps = k_distance(
                    X, params["min_samples"], params["metric"], params["p"], quantile=0.25,
                    algorithm=params["algorithm"], n_jobs=self._threads(),
                )
        self.eps_ = eps
        labels = codes.astype(np.int32)
        algorithm = params["algorithm"]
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
                    self._progress("clusters"),
                )
        if params["completion"] is None:
            with self._stage("quorim_postprocess"):
                return quorim_postprocess.quorim_postprocess(X, clusters, params["metric"], params["p"], params["threshold"])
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
        with self._stage("neighbourhoods (precomputed)"):
            offsets, neighbours = neighbourhoods_within(D, eps)
        with self._stage("clusters (precomputed)"):
            clusters = density_stages.expand(
                offsets, neighbours, params["min_samples"], codes.astype(np.int32), self._progress("clusters")
            )
        del offsets, neighbours
        with self._stage("completion (precomputed)"):
            return complete_from_distances(D, clusters, params["threshold"])


_DENSITY_ALGORITHMS = ("auto", "kd_tree", "brute")
# "auto" takes the k-d tree at every dimension. Radius search alone (benchmarks/density_scale.py
# --crossover; n = 20000, 2 threads, eps the lower quartile of the 5th-neighbour distance), brute
# force's time over the tree's: blobs d = 8: 11.1, 16: 6.1, 32: 6.9, 64: 7.1, 128: 7.7;
# uniform noise d = 8: 2.1, 16: 1.02, 32: 0.99, 64: 1.13, 128: 1.20 (and 1.1-14 at n = 100000).
_EUCLIDEAN_NAMES = ("euclidean", "l2")
_MANHATTAN_NAMES = ("manhattan", "cityblock", "l1")
_CHEBYSHEV_NAMES = ("chebyshev", "infinity")


def _radius_reduction(metric, p):
    """``(reduction, power)`` with which the native radius search decides "within eps" as quorim_main's
    tree query does, or None where it has no native counterpart."""
    if metric == "minkowski":
        if p == 2:
            return "grouped_squares", 2.0  # SciPy's k-d tree: four running sums of squares
        return ("absolute", 1.0) if p == 1 else ("powers", float(p))
    if metric in _EUCLIDEAN_NAMES:
        return "squares", 2.0
    if metric in _MANHATTAN_NAMES:
        return "absolute", 1.0
    if metric in _CHEBYSHEV_NAMES:
        return "maximum", 1.0
    return None


def _centroid_distance(metric, p):
    """``(distance, power)`` for the native completion, as quorim_postprocess's DistanceMetric
    measures, or None."""
    if metric == "minkowski":
        return {1: ("manhattan", 1.0), 2: ("euclidean", 2.0)}.get(p, ("minkowski", float(p)))
    for names, distance in ((_EUCLIDEAN_NAMES, "euclidean"), (_MANHATTAN_NAMES, "manhattan"),
                            (_CHEBYSHEV_NAMES, "chebyshev")):
        if metric in names:
            return distance, 1.0
    return None


_K_DISTANCE_SAMPLE = 10000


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
    the density method's ``eps`` from the data. ``k`` is clipped to the number of samples. Above
    10000 samples the quantile is estimated from 10000 of them (a fixed choice, the same on every
    call; NumPy's global random state is not touched).

    Parameters
    ----------
    X : array-like of shape (n_samples, n_features), or (n_samples, n_samples)
        The samples, or with ``metric="precomputed"`` the square matrix of distances between them.
    k : int
        Which nearest sample, the sample itself counted as the first.
    metric : str, default="minkowski"
        Distance name, as for :class:`DensityClustering` ("precomputed" included).
    p : float, default=2
        Power of the Minkowski distance.
    quantile : float, default=0.5
        Which quantile of the distances, in [0, 1].
    algorithm : {"kd_tree", "brute"} or None, default=None
        "kd_tree" or "brute" finds the distances natively on ``n_jobs`` threads where the metric
        is Euclidean ("minkowski" with p 2), with the same values as SciPy's k-d tree; otherwise
        (and with None) that tree, or scikit-learn's ball tree for other metrics, finds them.
    n_jobs : int or None, default=None
        Threads for the native search (None: all cores).

    Returns
    -------
    radius : float
    """
    X = np.ascontiguousarray(X, dtype=np.float64)
    k = max(1, min(int(k), X.shape[0]))
    queries = X
    rows = np.arange(X.shape[0])
    if X.shape[0] > _K_DISTANCE_SAMPLE:
        rows = np.sort(np.random.default_rng(0).choice(X.shape[0], _K_DISTANCE_SAMPLE, replace=False))
        queries = X[rows]
    if metric == "precomputed":
        distances = kth_of_rows(X, rows, k)[:, None]
    elif algorithm is not None and metric == "minkowski" and p == 2:
        with threadpool_limits(1, user_api="blas"):
            squared = density_stages.kth_distance(
                X, k, np.ascontiguousarray(queries), "grouped_squares", 2.0, algorithm, resolve_n_jobs(n_jobs)
            )
        distances = np.sqrt(squared)[:, None]
    elif metric == "minkowski":
        distances, _ = KDTree(X).query(queries, k=[k], p=p, workers=-1)
    else:
        distances, _ = BallTree(X, metric=metric).query(queries, k=k)
        distances = distances[:, -1:]
    radius = float(np.quantile(distances[:, 0], quantile))
    # A radius of 0 (many duplicates) would make every neighbourhood a point.
    return radius if radius > 0 else float(np.finfo(np.float64).tiny)
