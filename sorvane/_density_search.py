"""How the density method finds neighbourhoods: the native searches' names for each metric, the
switch between the k-d tree and brute force, the searches that read float32 samples as they are,
the samples the automatic eps is taken from, and neighbourhoods read from approximate neighbour
lists."""

from __future__ import annotations

import math
import numbers

import numpy as np

DENSITY_ALGORITHMS = ("auto", "kd_tree", "brute", "approximate")
# Neighbours listed per sample on the approximate path (more where min_samples asks for more).
APPROXIMATE_NEIGHBOURS = 15
# "auto" takes the k-d tree below SCREENED_FROM features, and for Euclidean distances from there
# on brute force, which screens by float32 scores over spatial chunks. Radius search alone
# (n = 20000, 2 threads, eps the lower quartile of the 5th-neighbour distance; a busy machine),
# brute force's time over the tree's: blobs d = 12: 0.008, 16: 0.018, 32: 0.037, 64: 0.063;
# uniform noise d = 12: 0.010, 16: 0.008, 32: 0.016, 64: 0.15. Below 12 features brute force
# computes every pair exactly (11.1 x the tree's time on blobs at d = 8).
SCREENED_FROM = 12
# Above this many samples the automatic eps is estimated from this many of them.
K_DISTANCE_SAMPLE = 10000
_EUCLIDEAN_NAMES = ("euclidean", "l2")
_MANHATTAN_NAMES = ("manhattan", "cityblock", "l1")
_CHEBYSHEV_NAMES = ("chebyshev", "infinity")


def automatic_search(search, n_features):
    """The search ``algorithm="auto"`` takes for ``search`` (``radius_reduction``'s answer): "brute"
    for Euclidean distances from ``SCREENED_FROM`` features on, the k-d tree for the other Minkowski
    distances and in fewer dimensions, None (the library trees) for the other metrics."""
    if search is None:
        return None
    return "brute" if search[0] in ("grouped_squares", "squares") and n_features >= SCREENED_FROM else "kd_tree"


def density_reads_float32(algorithm, metric, p, X):
    """Whether the density method's search ``algorithm`` (unchecked; "auto" as the estimator resolves
    it) reads float32 samples ``X`` (not yet checked) as they are: the screened brute force (Euclidean
    distances from ``SCREENED_FROM`` features on) and the approximate search do, and so does the
    completion, every value read as a double, so the results are those of float64 samples of the
    same values; the k-d tree, the brute force in fewer dimensions and the other metrics (the
    library trees, the kernels) take float64 samples."""
    if not isinstance(algorithm, str) or not isinstance(metric, str):
        return False
    if not (metric in _EUCLIDEAN_NAMES or (metric == "minkowski" and isinstance(p, numbers.Integral) and p == 2)):
        return False
    if algorithm == "approximate":
        return True
    shape = np.shape(X) if hasattr(X, "shape") else ()
    if algorithm not in ("auto", "brute") or len(shape) != 2:
        return False
    return automatic_search(("squares", 2.0), shape[1]) == "brute"


def k_distance_rows(n):
    """The samples, of ``n``, whose distances ``sorvane.k_distance`` takes the quantile of: all, or
    above ``K_DISTANCE_SAMPLE`` that many (a fixed choice, ascending; NumPy's global random state is
    not touched)."""
    if n <= K_DISTANCE_SAMPLE:
        return np.arange(n)
    return np.sort(np.random.default_rng(0).choice(n, K_DISTANCE_SAMPLE, replace=False))


def listed_k_distance(distances, k, quantile):
    """``sorvane.k_distance`` from neighbour lists (each sample's nearest others, nearest first): the
    quantile of every sample's ``k``-th distance, itself counted first; half the smallest positive
    listed distance where copies make it 0, as ``k_distance`` does."""
    if k <= 1 or distances.shape[1] == 0:
        kth = np.zeros(distances.shape[0])
    else:
        kth = distances[:, min(k, distances.shape[1] + 1) - 2].astype(np.float64)
    radius = float(np.quantile(kth, quantile))
    return radius if radius > 0 else half_smallest_positive(distances)


def half_smallest_positive(distances):
    """Half the smallest positive of the given distances (the smallest positive float when none is):
    the radius whose neighbourhoods are the samples' copies."""
    positive = distances[distances > 0]
    return (float(positive.min()) if positive.size else 2 * float(np.finfo(np.float64).tiny)) / 2


def listed_neighbourhoods(indices, distances, eps):
    """Neighbourhoods as compressed rows (int64 offsets, int64 members in ascending order) from
    neighbour lists: each sample itself and the samples within ``eps`` that are in its list or have
    it in theirs."""
    n = indices.shape[0]
    within = distances <= eps
    rows = np.repeat(np.arange(n, dtype=np.int64), within.sum(axis=1))
    columns = indices[within].astype(np.int64, copy=False)
    own = np.arange(n, dtype=np.int64)
    # Sorted, then the repeats dropped: NumPy's unique of many distinct int64 hashes them, 20 times
    # slower at a million samples.
    keys = np.sort(np.concatenate([rows * n + columns, columns * n + rows, own * n + own]))
    keys = keys[np.concatenate(([True], keys[1:] != keys[:-1]))]
    offsets = np.zeros(n + 1, dtype=np.int64)
    np.cumsum(np.bincount(keys // n, minlength=n), out=offsets[1:])
    return offsets, keys % n


def radius_reduction(metric, p):
    """``(reduction, power)`` with which the native radius search decides "within eps" as quorim_main's
    tree query does, or None where it has no native counterpart."""
    if metric == "minkowski":
        if p == 2:
            return "grouped_squares", 2.0  # SciPy's k-d tree: four running sums of squares
        if p == math.inf:
            return "maximum", 1.0
        return ("absolute", 1.0) if p == 1 else ("powers", float(p))
    if metric in _EUCLIDEAN_NAMES:
        return "squares", 2.0
    if metric in _MANHATTAN_NAMES:
        return "absolute", 1.0
    if metric in _CHEBYSHEV_NAMES:
        return "maximum", 1.0
    return None


def centroid_distance(metric, p):
    """``(distance, power)`` for the native completion, as quorim_postprocess's DistanceMetric
    measures, or None."""
    if metric == "minkowski":
        return {1: ("manhattan", 1.0), 2: ("euclidean", 2.0)}.get(p, ("minkowski", float(p)))
    for names, distance in ((_EUCLIDEAN_NAMES, "euclidean"), (_MANHATTAN_NAMES, "manhattan"),
                            (_CHEBYSHEV_NAMES, "chebyshev")):
        if metric in names:
            return distance, 1.0
    return None


def unreduced(reduced, reduction, power):
    """Distances from the reduced form in which the native search reports them, rounded as the library
    trees round them (the p-th root by C's pow, which NumPy's power does not always match)."""
    if reduction in ("grouped_squares", "squares"):
        return np.sqrt(reduced)
    if reduction == "powers":
        root = 1.0 / power
        return np.fromiter((math.pow(value, root) for value in reduced.tolist()), dtype=np.float64, count=reduced.size)
    return reduced
