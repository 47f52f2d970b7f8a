"""The density method end to end: quorim_main, then quorim_postprocess; the estimator's threshold."""

import warnings

import numpy as np
import pytest
from sklearn.cluster import DBSCAN
from sklearn.datasets import make_blobs
from sklearn.preprocessing import StandardScaler

from sorvane import DensityClustering

from sorvane.algorithms.src.quorim.binaries.quorim_core import quorim_main
from sorvane.algorithms.src.quorim.binaries.quorim_postprocess import quorim_postprocess

CENTRES = np.array([[0.0, 0.0], [10.0, 10.0], [0.0, 7.0]])  # class 0, class 1, a blob without labels


@pytest.fixture
def noisy_blobs():
    rng = np.random.default_rng(11)
    parts = [centre + rng.normal(scale=0.5, size=(80, 2)) for centre in CENTRES]
    # Scattered noise, kept away from the line halfway between the two classes.
    noise = rng.uniform(-5, 15, size=(400, 2))
    noise = noise[np.abs(noise.sum(axis=1) - 10) > 3][:30]
    data = np.ascontiguousarray(np.vstack(parts + [noise]))
    blob_of = np.repeat([0, 1, 2, -1], [80, 80, 80, len(noise)])
    order = rng.permutation(len(data))
    data, blob_of = data[order], blob_of[order]
    labels = np.full(len(data), -1, np.int32)
    for cls in (0, 1):
        labels[rng.choice(np.flatnonzero(blob_of == cls), 3, replace=False)] = cls
    return data, labels, blob_of


@pytest.mark.parametrize("metric, p", [("minkowski", 2), ("minkowski", 1), ("euclidean", 2)])
def test_two_labeled_blobs_with_noise(noisy_blobs, metric, p):
    data, labels, blob_of = noisy_blobs
    clusters = quorim_main(data, 0.8, 5, labels, metric, p)
    assert set(clusters[blob_of == 0]) == {0}
    assert set(clusters[blob_of == 1]) == {1}
    assert set(clusters[blob_of == 2]) == {-2}
    assert (clusters[labels >= 0] == labels[labels >= 0]).all()
    assert (clusters[blob_of == -1] == -1).sum() > 0

    final = quorim_postprocess(data, clusters, metric, p)
    assert set(final[blob_of == 0]) == {0}
    assert set(final[blob_of == 1]) == {1}
    # The blob without labels is dissolved and joins the nearer class.
    assert set(final[blob_of == 2]) == {0}
    # Noise goes to the nearer class, in the metric of the call.
    noise = data[blob_of == -1]
    order = p if metric == "minkowski" else 2
    to_0 = np.linalg.norm(noise - CENTRES[0], ord=order, axis=1)
    to_1 = np.linalg.norm(noise - CENTRES[1], ord=order, axis=1)
    np.testing.assert_array_equal(final[blob_of == -1], (to_1 < to_0).astype(int))


def test_without_labels_matches_plain_dbscan(noisy_blobs):
    data, _, _ = noisy_blobs
    unlabeled = np.full(len(data), -1, np.int32)
    for eps, min_samples in [(0.8, 5), (0.3, 3), (2.0, 10)]:
        clusters = quorim_main(data, eps, min_samples, unlabeled, "minkowski", 2)
        plain = DBSCAN(eps=eps, min_samples=min_samples).fit_predict(data)
        np.testing.assert_array_equal(clusters, np.where(plain >= 0, -2 - plain, -1))


def test_density_threshold_dissolving_every_class_warns(blobs):
    X, _, partial = blobs
    with pytest.warns(UserWarning, match=r"threshold=3 dissolves every class \(y has 3, codes 0 to 2\)"):
        labels = DensityClustering(min_samples=4, threshold=3).fit(X, partial).labels_
    assert set(labels) == {-1}
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        DensityClustering(min_samples=4, threshold=2).fit(X, partial)


def test_density_threshold_works_on_class_codes(blobs):
    X, y, partial = blobs
    classes = np.array(["x", "y", "z"])
    # threshold 1 dissolves the first class ("x"): its samples join the nearest other centroid
    labels = DensityClustering(min_samples=4, threshold=1).fit(X, classes[np.maximum(partial, 0)]).labels_
    assert "x" not in set(labels)
    np.testing.assert_array_equal(labels[y != 0], classes[y[y != 0]])


# ---- duplicated samples -------------------------------------------------------------------------------


@pytest.fixture(scope="module")
def rounded_blobs():
    """Three blobs rounded to whole numbers: most samples have more than min_samples copies, so
    the distance to the 5th nearest sample is 0 for far more than a quarter of them."""
    from sklearn.datasets import make_blobs

    X, y = make_blobs(3000, centers=3, cluster_std=1.5, random_state=1)
    partial = np.where(np.random.default_rng(0).random(3000) < 0.1, y, -1)
    return np.round(X), y, partial


@pytest.mark.parametrize("metric, algorithm", [("minkowski", "auto"), ("minkowski", "brute"), ("manhattan", "auto"),
                                               ("chebyshev", "auto"), ("precomputed", "auto")])
def test_automatic_eps_on_duplicated_samples_is_half_the_smallest_distance(rounded_blobs, metric, algorithm):
    """The neighbourhoods of the quantile 0 are the copies; every radius below the grid step of 1
    gives those, and eps_ says so with 0.5 rather than an underflowing radius."""
    X, y, partial = rounded_blobs
    if metric == "precomputed":
        from scipy.spatial.distance import cdist

        X, y, partial = X[:1000], y[:1000], partial[:1000]
        X = cdist(X, X)
    model = DensityClustering(metric=metric, algorithm=algorithm).fit(X, partial)
    assert model.eps_ == 0.5
    assert np.mean(model.labels_ == y) > 0.95
    # The same labels as with a tiny radius (one whose square still holds): only the copies are neighbours.
    tiny = DensityClustering(metric=metric, algorithm=algorithm, eps=1e-100).fit(X, partial)
    np.testing.assert_array_equal(model.labels_, tiny.labels_)


def test_eps_holdout_and_the_selector_on_duplicated_samples(rounded_blobs):
    from sorvane import AutoClustering

    X, y, partial = rounded_blobs
    chosen = DensityClustering(eps="holdout").fit(X, partial)
    assert min(chosen.holdout_scores_) >= 0.5
    selector = AutoClustering(try_standardized=False).fit(X, partial)
    assert all(entry["eps"] >= 0.5 for entry in selector.holdout_scores_ if "eps" in entry)
    assert selector.score(X, y) > 0.95


def test_automatic_eps_when_every_sample_lies_at_one_position():
    from sorvane import k_distance

    assert k_distance(np.ones((20, 2)), 5) == np.finfo(np.float64).tiny  # any radius: all are copies
    labels = DensityClustering().fit(np.ones((20, 2)), [0, 1] + [-1] * 18).labels_
    assert set(labels.tolist()) <= {0, 1}
@pytest.mark.parametrize(
    "p, scale, standardise",
    [(2, 1e-200, False), (2, 1e-170, False), (3, 1e-150, False), (300, 0.1, True), (300, 1.0, True),
     (30, 1e-10, False), (2, 1e-30, False), (2, 1e30, False), (3, 1e-60, False)],
)
def test_a_scale_the_sums_cannot_hold_is_an_error_or_changes_nothing(p, scale, standardise):
    # The distance sums (differences to the power p) underflow long before the distances do: 4 blobs
    # at 1e-200 gave accuracy 0.27 (0.93 unscaled) without a word.
    X, truth = make_blobs(1200, centers=4, random_state=0)
    if standardise:
        X = StandardScaler().fit_transform(X)
    y = np.full(len(X), -1)
    y[::20] = truth[::20]
    try:
        unscaled = DensityClustering(p=p).fit(X, y).labels_
    except ValueError:
        unscaled = None  # p = 300: even the unscaled sums underflow
    try:
        labels = DensityClustering(p=p).fit(X * scale, y).labels_
    except ValueError as error:
        assert "64-bit float" in str(error)
    else:
        np.testing.assert_array_equal(labels, unscaled)
