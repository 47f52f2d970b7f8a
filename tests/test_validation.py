"""Checks made before any kernel runs: bad samples, labels and parameters, data whose scale does not
fit the computation, and running out of memory."""

import numpy as np
import pytest

from sorvane import DensityClustering, GraphClustering, TreeCutClustering
from sorvane import _graph

X4 = np.arange(8.0).reshape(4, 2)

BAD_INPUT = [
    # (estimator, X, y, exception, message)
    (GraphClustering(k=2), [[0.0, np.nan], [1, 1], [2, 2], [3, 3]], [0, -1, -1, 1], ValueError, "NaN"),
    (TreeCutClustering(), [[0.0, np.inf], [1, 1], [2, 2], [3, 3]], [0, -1, -1, 1], ValueError, "infinity"),
    (DensityClustering(), [["a", "b"], ["c", "d"]], [0, -1], ValueError, "X must hold numbers"),
    (GraphClustering(k=2), X4, [0, -1, 1], ValueError, "y has 3 labels but X has 4 samples"),
    (TreeCutClustering(), X4, [-1, -1, -1, -1], ValueError, "no labeled sample"),
    (DensityClustering(), X4, ["", "-1", None, ""], ValueError, "no labeled sample"),
    (GraphClustering(k=2), X4, None, ValueError, "requires y to be passed"),
    (GraphClustering(k=2), X4, np.array([1, "a", -1, -1], dtype=object), ValueError, "mixes numbers and strings"),
    (GraphClustering(k=2), X4, [[0, 1], [1, 0], [0, 1], [1, 0]], ValueError, "one-dimensional"),
    (GraphClustering(k=4), X4, [0, -1, -1, 1], ValueError, r"k=4 must be below the number of samples \(n_samples=4\)"),
    (GraphClustering(k=0), X4, [0, -1, -1, 1], ValueError, "k must be >= 1"),
    (GraphClustering(k=2.0), X4, [0, -1, -1, 1], TypeError, "k must be a positive integer, 'holdout' or None, got float"),
    (GraphClustering(k="Holdout"), X4, [0, -1, -1, 1], ValueError,
     "k must be a positive integer, 'holdout' or None, got 'Holdout'"),
    (GraphClustering(k=99999999999), X4, [0, -1, -1, 1], ValueError,
     r"k must be <= 2147483647 \(the largest 32-bit integer, .*\), got 99999999999"),
    (GraphClustering(), [[0.0, 0.0]], [0], ValueError, r"the graph method needs at least 2 samples \(n_samples=1\)"),
    (GraphClustering(k=2, max_iterations=-1), X4, [0, -1, -1, 1], ValueError, "max_iterations must be >= 0"),
    (GraphClustering(k=2, tolerance="x"), X4, [0, -1, -1, 1], TypeError, "tolerance must be a real number"),
    (TreeCutClustering(metric="nope"), X4, [0, -1, -1, 1], ValueError, "metric 'nope' is not a distance"),
    (TreeCutClustering(metric=None), X4, [0, -1, -1, 1], TypeError, "metric must be a string"),
    (TreeCutClustering(algorithm="dense"), np.arange(256.0).reshape(128, 2), np.arange(128), ValueError,
     "at most 127 classes with algorithm='dense', y has 128"),
    (TreeCutClustering(algorithm="fast"), X4, [0, -1, -1, 1], ValueError, "algorithm must be one of 'auto', 'dense'"),
    (TreeCutClustering(n_jobs=0), X4, [0, -1, -1, 1], ValueError, "n_jobs=0 is not allowed"),
    (TreeCutClustering(n_jobs=1.5), X4, [0, -1, -1, 1], ValueError, "n_jobs must be None or a non-zero integer"),
    (DensityClustering(eps=0.0), X4, [0, -1, -1, 1], ValueError, "eps must be a positive number, 'auto' or 'holdout'"),
    (DensityClustering(eps="wide"), X4, [0, -1, -1, 1], ValueError, "eps must be a positive number, 'auto' or 'holdout'"),
    (DensityClustering(min_samples=0), X4, [0, -1, -1, 1], ValueError, "min_samples must be >= 1"),
    (DensityClustering(p=0), X4, [0, -1, -1, 1], ValueError, "p must be >= 1"),
    (DensityClustering(threshold=-2), X4, [0, -1, -1, 1], ValueError, "threshold must be >= -1"),
    (DensityClustering(metric="nope"), X4, [0, -1, -1, 1], ValueError, "metric 'nope' is not usable"),
    (GraphClustering(k=2, tolerance=-1.0), X4, [0, -1, -1, 1], ValueError, "tolerance must be >= 0"),
    # data whose distances overflow or underflow what the method computes them in
    (GraphClustering(k=2), X4 * 1e155, [0, -1, -1, 1], ValueError,
     r"feature 0 has a spread .* of 6e\+155, so the euclidean distance sums .* beyond the largest 64-bit float.* "
     r"Scale the features, for example with sklearn.preprocessing.StandardScaler"),
    (GraphClustering(k=2), X4 * 1e38, [0, -1, -1, 1], ValueError, r"reach about 1e39, beyond .* in 32-bit floats"),
    (GraphClustering(k=2), X4 * 1e-150, [0, -1, -1, 1], ValueError, "below 1e-149, too small for the 32-bit floats"),
    (TreeCutClustering(), X4 * 1e100, [0, -1, -1, 1], ValueError, "reach about 1e101, beyond .* 32-bit floats"),
    (TreeCutClustering(metric="chebyshev"), X4 * 1e100, [0, -1, -1, 1], ValueError, "chebyshev distances"),
    (TreeCutClustering(metric="precomputed"), (1 - np.eye(4)) * 1e39, [0, -1, -1, 1], ValueError,
     r"the given distances reach 1e\+39, beyond the largest this method can hold \(3.4e\+38\)"),
    (DensityClustering(), X4 * 1e155, [0, -1, -1, 1], ValueError, "minkowski distance sums"),
    (DensityClustering(p=3), X4 * 1e103, [0, -1, -1, 1], ValueError, r"to the power 3\) reach about 1e312"),
    (DensityClustering(), np.full((4, 2), 1e308), [0, -1, -1, 1], ValueError,
     "its sum over the 4 samples .* overflows"),
    # the density method compares the sums themselves: squares of 1e-170 underflow, 1e-170 does not
    (DensityClustering(), X4 * 1e-170, [0, -1, -1, 1], ValueError,
     r"every minkowski distance sum \(of differences to the power 2\) is below 1e-338, beneath the smallest normal"),
    (DensityClustering(p=3), X4 * 1e-110, [0, -1, -1, 1], ValueError, r"to the power 3\) is below 1e-327"),
]


@pytest.mark.parametrize("estimator, X, y, exception, message", BAD_INPUT,
                         ids=[f"{type(case[0]).__name__}-{case[4][:30]}" for case in BAD_INPUT])
def test_bad_input_is_refused_before_any_kernel(no_kernels, estimator, X, y, exception, message):
    with pytest.raises(exception, match=message):
        estimator.fit(X, y)


def test_out_of_memory_names_the_stage_and_the_size(blobs, monkeypatch):
    X, _, partial = blobs
    kernel_error = MemoryError("std::bad_alloc")

    def out_of_memory(*args, **kwargs):
        raise kernel_error

    monkeypatch.setattr(_graph, "neighbours", type("Kernels", (), {"kneighbors": staticmethod(out_of_memory)}))
    with pytest.raises(MemoryError) as error:
        GraphClustering(k=5).fit(X, partial)
    assert str(error.value) == ("GraphClustering ran out of memory in its mutual_knn stage "
                                "(90 samples, 2 features, 9 labeled, 3 classes, k=5)")
    assert error.value.__cause__ is kernel_error
