"""Checks of what a caller hands the estimators: samples, labels, parameters, and whether the data's
scale and size fit the computation.

Everything here runs before any kernel, so a bad argument is refused with an error that names
it and no work is lost. This module imports nothing else of the package.
"""

from __future__ import annotations

import math
import numbers
import os
import sys
import warnings
from typing import Any

import numpy as np
from numpy.typing import NDArray
from sklearn.exceptions import DataConversionWarning

try:  # scikit-learn >= 1.6
    from sklearn.utils.validation import validate_data as _validate_data
except ImportError:  # pragma: no cover - older scikit-learn

    def _validate_data(estimator, X, **kwargs):
        return estimator._validate_data(X, **kwargs)


INT32_MAX = 2**31 - 1
GIB = 2**30
FLOAT64_MAX = float(np.finfo(np.float64).max)
FLOAT32_MAX = float(np.finfo(np.float32).max)
FLOAT64_SMALLEST = float(np.finfo(np.float64).smallest_normal)


# ---- labels -----------------------------------------------------------------------------------------


def is_missing_label(value: object) -> bool:
    """Whether one entry of an object ``y`` marks an unlabeled sample: None, NaN, pandas' NA,
    -1, "-1" or the empty string."""
    if value is None:
        return True
    pandas = sys.modules.get("pandas")  # pandas' NA can only come from pandas, already imported
    if pandas is not None and value is pandas.NA:
        return True
    if isinstance(value, (str, bytes)):
        return value in ("", "-1", b"", b"-1")
    if isinstance(value, (bool, np.bool_)):
        return False
    if isinstance(value, numbers.Real):
        return bool(value == -1 or value != value)  # -1 or NaN
    return False


def whole_number_classes(classes: NDArray[Any]) -> NDArray[Any]:
    """Float class values as integers; refuses classes that are not whole numbers.

    A float ``y`` is what a label column with NaN for unlabeled becomes (pandas, CSV readers), so
    its classes 0., 1., 2. mean the integers 0, 1, 2. A fractional value means the target is a
    measurement rather than a class, as scikit-learn's classifiers judge it.
    """
    if classes.dtype.kind != "f":
        return classes
    whole = np.isfinite(classes) & (classes == np.round(classes)) & (np.abs(classes) < 2.0**63)
    if not whole.all():
        raise ValueError(
            "Unknown label type: continuous. y must hold class values (integers or strings); a float y "
            f"may hold whole numbers only, with NaN or -1 for unlabeled samples, got {classes[~whole][0]!r}"
        )
    return classes.astype(np.int64)


def unlabeled_mask(y):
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


def encode_labels(y, n_samples, owner="this estimator"):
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
    unlabeled = unlabeled_mask(y)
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


def decode_labels(codes, classes):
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


# ---- samples and parameters ---------------------------------------------------------------------------


def refuse_sparse(X: object, method: str, graph_advice: str = "") -> None:
    """Raise a TypeError that says how to densify ``X`` and what it costs, if ``X`` is sparse
    (followed by ``graph_advice`` where ``X`` is square, so perhaps a neighbour graph)."""
    import scipy.sparse

    if not scipy.sparse.issparse(X):
        return
    rows, columns = X.shape  # type: ignore[attr-defined]
    stored = X.nnz  # type: ignore[attr-defined]
    dense_bytes = 8 * rows * columns
    raise TypeError(
        f"X is a scipy sparse matrix ({rows} x {columns}, {stored} stored values); the {method} works on "
        f"dense data: pass X.toarray(), which takes {dense_bytes / GIB:.3g} GiB of float64"
        + (", or reduce the features first (e.g. TruncatedSVD)" if columns > 1000 else "")
        + (f". {graph_advice}" if graph_advice and rows == columns else "")
    )


def check_int(name, value, low, high=INT32_MAX):
    if isinstance(value, (bool, np.bool_)) or not isinstance(value, numbers.Integral):
        raise TypeError(f"{name} must be an integer, got {type(value).__name__}")
    if value < low:
        upper = "" if high == INT32_MAX else f" and <= {high}"
        raise ValueError(f"{name} must be >= {low}{upper}, got {value}")
    if value > high:
        what = " (the largest 32-bit integer, which the compiled stages take)" if high == INT32_MAX else ""
        raise ValueError(f"{name} must be <= {high}{what}, got {value}")
    return int(value)


def check_real(name, value):
    if isinstance(value, (bool, np.bool_)) or not isinstance(value, numbers.Real) or math.isnan(value):
        raise TypeError(f"{name} must be a real number, got {value!r}")
    return float(value)


def check_metric_name(value):
    if not isinstance(value, str):
        raise TypeError(f"metric must be a string, got {type(value).__name__}")
    return value


def available_memory():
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


def is_dask_array(X):
    """Whether ``X`` is a Dask array (never imports Dask: without it loaded, nothing is one)."""
    dask_array = sys.modules.get("dask.array")
    return dask_array is not None and isinstance(X, dask_array.Array)


def check_square_distances(D):
    """A precomputed distance matrix must be square, non-negative, with a zero diagonal."""
    if D.shape[0] != D.shape[1]:
        raise ValueError(f"with metric='precomputed', X must be a square distance matrix, got shape {D.shape}")
    if (D < 0).any():
        raise ValueError("with metric='precomputed', X must hold distances: it has negative entries")
    if D.shape[0] and np.abs(np.diagonal(D)).max() > 0:
        raise ValueError("with metric='precomputed', X must hold distances: its diagonal is not zero")
    if not np.array_equal(D, D.T):
        raise ValueError("with metric='precomputed', X must be symmetric: the distance from a to b is that from b to a")


def _check_stored_distances(G):
    """A CSR matrix of distances put in canonical form in place (rows sorted), refused where an entry
    is stored twice or a stored value is not a finite non-negative distance."""
    if not G.has_canonical_format:
        G.sort_indices()
        rows = np.repeat(np.arange(G.shape[0]), np.diff(G.indptr))
        repeated = (np.diff(G.indices) == 0) & (np.diff(rows) == 0)
        if repeated.any():
            first = int(np.flatnonzero(repeated)[0])
            raise ValueError(
                f"with metric='precomputed', a sparse X must store each distance once: row {rows[first]}, "
                f"column {G.indices[first]} is stored twice"
            )
    if not np.isfinite(G.data).all():
        raise ValueError("with metric='precomputed', X must hold distances: it stores NaN or infinite values")
    if (G.data < 0).any():
        raise ValueError("with metric='precomputed', X must hold distances: it has negative entries")


def check_sparse_distances(X):
    """A sparse neighbour graph of distances as scikit-learn's ``KNeighborsTransformer(mode="distance")``
    writes it, checked and returned as a canonical CSR float64 matrix: square, every stored value
    finite and non-negative, each sample's distance to itself stored, no entry stored twice. The
    stored self-distances are not used, and a pair stored both ways may differ by rounding: a
    search by matrix products writes such noise (scikit-learn's brute force does)."""
    if X.ndim != 2 or X.shape[0] != X.shape[1]:
        raise ValueError(
            f"with metric='precomputed', a sparse X must be a square neighbour graph of distances "
            f"(n_samples x n_samples), got shape {X.shape}"
        )
    G = _checked_csr_distances(X)
    n = G.shape[0]
    rows = np.repeat(np.arange(n), np.diff(G.indptr))
    on_diagonal = G.indices == rows
    has_self = np.zeros(n, dtype=bool)
    has_self[rows[on_diagonal]] = True
    if not has_self.all():
        missing = np.flatnonzero(~has_self)
        shown = ", ".join(map(str, missing[:5].tolist())) + (", ..." if missing.size > 5 else "")
        copies = np.zeros(n, dtype=bool)
        copies[rows[(G.data == 0) & ~on_diagonal]] = True
        advice = (
            " (rows that list copies of their sample at distance 0 in its place, as a search writes on data with "
            "more copies of a sample than neighbours: store the diagonal, G.setdiag(0) on a CSR matrix G)"
            if copies[missing].any() else ""
        )
        raise ValueError(
            "with metric='precomputed', a sparse X must store each sample's distance to itself (0), as "
            f"KNeighborsTransformer(mode='distance') does; {missing.size} rows do not: {shown}{advice}"
        )
    return G


def _checked_csr_distances(X):
    """A sparse ``X`` as a CSR float64 copy whose stored values are checked distances."""
    import scipy.sparse

    try:
        G = scipy.sparse.csr_matrix(X, dtype=np.float64, copy=True)
    except (TypeError, ValueError) as error:
        raise ValueError(f"with metric='precomputed', a sparse X must hold numeric distances: {error}") from None
    _check_stored_distances(G)
    return G


def nearest_stored(X, n_fitted):
    """Index of the nearest fitted sample for every row of a sparse matrix of distances from new
    samples to the ``n_fitted`` fitted ones (``KNeighborsTransformer(mode="distance").transform``
    writes one): the smallest stored entry of each row, the lowest sample on a tie. Checked as a
    fitted graph is: one column per fitted sample, finite non-negative distances, and at least one
    stored entry per row."""
    if X.ndim != 2 or X.shape[1] != n_fitted:
        raise ValueError(
            f"with metric='precomputed', X must hold the distances to the {n_fitted} fitted samples (one column "
            f"each), got shape {X.shape}"
        )
    G = _checked_csr_distances(X)
    if G.shape[0] == 0:
        return np.zeros(0, dtype=np.intp)
    counts = np.diff(G.indptr)
    if (counts == 0).any():
        raise ValueError(
            f"with metric='precomputed', every row of a sparse X must store a distance to some fitted sample; "
            f"row {int(np.flatnonzero(counts == 0)[0])} stores none"
        )
    rows = np.repeat(np.arange(G.shape[0]), counts)
    order = np.lexsort((G.indices, G.data, rows))
    first = order[np.r_[0, G.indptr[1:-1]]]  # rows are contiguous and non-empty: each row's smallest
    return G.indices[first].astype(np.intp)


def check_samples(estimator, X, reset, keep_float32=False):
    """``X`` as a C-contiguous float64 matrix of finite numbers (feature count recorded or checked);
    with ``keep_float32``, a float32 ``X`` stays float32 (no float64 copy)."""
    try:
        X = _validate_data(estimator, X, reset=reset, dtype="numeric")
        if keep_float32 and X.dtype == np.float32:
            return np.ascontiguousarray(X)
    except ValueError as error:
        if "strings" in str(error):
            raise ValueError("X must hold numbers: it holds strings; convert the features to numeric values") from None
        raise
    return np.ascontiguousarray(X, dtype=np.float64)


# Distances of each metric as a power sum: (sum |x_f - y_f|^power)^(1/power), or the plain sum for
# a metric without the root; inf is the largest difference. Cosine and correlation multiply values
# (dot products), so their size goes by the values' magnitude rather than their spread. Metrics
# not listed (boolean, haversine, ...) are not checked.
METRIC_POWERS = {
    "euclidean": (2, True), "l2": (2, True), "seuclidean": (2, True), "mahalanobis": (2, True),
    "sqeuclidean": (2, False), "cosine": (2, True), "correlation": (2, True),
    "cityblock": (1, True), "manhattan": (1, True), "l1": (1, True), "canberra": (1, True), "braycurtis": (1, True),
    "chebyshev": (np.inf, True), "infinity": (np.inf, True),
}


def distance_overflow(X, metric, p, largest_distance, column_sums):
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
    power, root = (p, True) if metric == "minkowski" else METRIC_POWERS.get(metric, (None, True))
    if power is None:
        return None
    with np.errstate(over="ignore", invalid="ignore"):
        # In float64 for float32 samples too (which the methods read as doubles); magnitudes from the
        # extremes, without a temporary of X's size.
        high, low = X.max(axis=0).astype(np.float64), X.min(axis=0).astype(np.float64)
        magnitude = np.maximum(high, -low)
        if metric in ("cosine", "correlation"):
            spread = magnitude
            what = "magnitude"
        else:
            spread = high - low
            what = "spread (largest minus smallest value)"
    feature = int(np.argmax(spread))
    widest = float(spread[feature])
    detail = f"feature {feature} has a {what} of {widest:.3g}"
    if not np.isfinite(widest):
        return f"{detail.replace(f'{widest:.3g}', 'beyond the largest 64-bit float')}, so distances cannot be computed"
    if column_sums:
        if np.any(magnitude > FLOAT64_MAX / X.shape[0]):
            feature = int(np.argmax(magnitude))
            return (f"feature {feature} holds values up to {magnitude[feature]:.3g}, so its sum over the "
                    f"{X.shape[0]} samples (for the class centroids) overflows 64-bit floats")
    if widest == 0:
        return None
    if power == np.inf:
        log_largest = math.log(widest)
    else:
        log_sum = power * math.log(widest) + math.log(float(np.sum((spread / widest) ** power)))
        if log_sum > math.log(FLOAT64_MAX):
            return (f"{detail}, so the {metric} distance sums (of differences to the power {power:g}) reach about "
                    f"1e{log_sum / math.log(10):.0f}, beyond the largest 64-bit float ({FLOAT64_MAX:.3g})")
        if log_sum < math.log(FLOAT64_SMALLEST):  # the sums are taken in 64-bit floats by every method
            return (f"{detail}, so every {metric} distance sum (of differences to the power {power:g}) is below "
                    f"1e{log_sum / math.log(10):.0f}, beneath the smallest normal 64-bit float ({FLOAT64_SMALLEST:.3g}): "
                    "the sums round to a few values or to 0")
        log_largest = log_sum / power if root else log_sum
    single = largest_distance <= FLOAT32_MAX
    kind = "32-bit" if single else "64-bit"
    if log_largest > math.log(largest_distance):
        return (f"{detail}, so {metric} distances between samples reach about 1e{log_largest / math.log(10):.0f}, "
                f"beyond the largest this method can hold ({largest_distance:.3g}, in {kind} floats)")
    smallest = float(np.finfo(np.float32 if single else np.float64).smallest_normal)
    if log_largest < math.log(smallest):
        return (f"{detail}, so every {metric} distance between samples is below 1e{log_largest / math.log(10):.0f}, "
                f"too small for the {kind} floats that hold them (smallest normal {smallest:.3g})")
    return None
