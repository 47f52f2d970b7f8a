"""The density method end to end: quorim_main, then quorim_postprocess; the estimator's threshold."""

import warnings

import numpy as np
import pytest
import scipy.sparse
from scipy.spatial.distance import cdist
from sklearn.cluster import DBSCAN
from sklearn.datasets import make_blobs
from sklearn.neighbors import KNeighborsTransformer, radius_neighbors_graph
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
                                               ("chebyshev", "auto"), ("precomputed", "auto"), ("precomputed", "graph")])
def test_automatic_eps_on_duplicated_samples_is_half_the_smallest_distance(rounded_blobs, metric, algorithm):
    """The neighbourhoods of the quantile 0 are the copies; every radius below the grid step of 1
    gives those, and eps_ says so with 0.5 rather than an underflowing radius."""
    X, y, partial = rounded_blobs
    if metric == "precomputed":
        X, y, partial = X[:1000], y[:1000], partial[:1000]
        X = cdist(X, X) if algorithm == "auto" else radius_neighbors_graph(X, np.inf, mode="distance", include_self=True)
        algorithm = "auto"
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


# ---- a sparse neighbour graph of distances ---------------------------------------------------------------


def touching_blobs(seed, n_labels=6):
    rng = np.random.default_rng(seed)
    dims, n = int(rng.choice([2, 3, 8])), int(rng.integers(150, 400))
    X = rng.normal(size=(3, dims))[rng.integers(0, 3, n)] * 3 + rng.normal(size=(n, dims))
    y = np.full(n, -1)
    y[rng.choice(n, n_labels, replace=False)] = rng.integers(0, 3, n_labels)
    return X, y, rng.normal(size=(10, dims)) * 3


@pytest.mark.parametrize("seed", range(4))
def test_a_graph_holding_every_pair_within_eps_gives_the_clusters_of_the_matrix(seed):
    X, y, new = touching_blobs(seed)
    matrix = DensityClustering(min_samples=5, metric="precomputed").fit(cdist(X, X), y)
    # the fifth distance of every row (the sample first) is in a graph of 4 neighbours: the same eps
    knn = DensityClustering(min_samples=5, metric="precomputed", eps="auto")
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")  # samples that need the centroids keep -1
        knn.fit(KNeighborsTransformer(n_neighbors=4, mode="distance").fit_transform(X), y)
    assert knn.eps_ == matrix.eps_
    radius = radius_neighbors_graph(X, matrix.eps_ * 1.5, mode="distance", include_self=True)
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        model = DensityClustering(eps=matrix.eps_, min_samples=5, metric="precomputed").fit(radius, y)
    left = model.labels_ == -1
    np.testing.assert_array_equal(model.labels_[~left], matrix.labels_[~left])
    # what no cluster reached needs the centroids, which the graph cannot measure
    assert [str(w.message).split(" of ")[0] for w in caught] == ([str(left.sum())] if left.any() else [])
    # with every pair stored the completion is the matrix's
    every_pair = radius_neighbors_graph(X, np.inf, mode="distance", include_self=True)
    model = DensityClustering(min_samples=5, metric="precomputed").fit(every_pair, y)
    np.testing.assert_array_equal(model.labels_, matrix.labels_)
    np.testing.assert_array_equal(
        model.predict(radius_neighbors_graph(np.r_[X, new], np.inf, mode="distance")[len(X):, :len(X)]),
        matrix.predict(cdist(new, X)),
    )


def test_completion_leaves_at_minus_one_the_samples_whose_distances_are_missing():
    X, y, _ = touching_blobs(0)
    D = cdist(X, X)
    matrix = DensityClustering(min_samples=5, metric="precomputed").fit(D, y)
    radius = radius_neighbors_graph(X, matrix.eps_, mode="distance", include_self=True)
    with pytest.warns(UserWarning):
        clusters = DensityClustering(eps=matrix.eps_, min_samples=5, metric="precomputed").fit(radius, y).labels_
    pending, members = np.flatnonzero(clusters == -1), np.flatnonzero(clusters != -1)
    assert pending.size and members.size
    rows, columns = np.indices(D.shape)

    def fit_without(pair):  # every pair stored but one (row, column)
        keep = (rows != pair[0]) | (columns != pair[1])
        graph = scipy.sparse.csr_matrix((D[keep], (rows[keep], columns[keep])), shape=D.shape)
        with warnings.catch_warnings(record=True) as caught:
            warnings.simplefilter("always")
            labels = DensityClustering(eps=matrix.eps_, min_samples=5, metric="precomputed").fit(graph, y).labels_
        return labels, [int(str(w.message).split(" of ")[0]) for w in caught]

    labels, told = fit_without((pending[0], members[-1]))  # one sample's distance to a class
    assert told == [1] and labels[pending[0]] == -1
    np.testing.assert_array_equal(np.delete(labels, pending[0]), np.delete(matrix.labels_, pending[0]))
    same_class = members[clusters[members] == clusters[members[0]]]
    labels, told = fit_without((same_class[0], same_class[1]))  # a distance within a class: no centroid
    assert told == [pending.size] and (labels[pending] == -1).all()
    np.testing.assert_array_equal(labels[members], matrix.labels_[members])


@pytest.mark.parametrize("neighbours, quantile, outcome", [
    (4, 0.25, "the matrix's"), (4, 1.0, "the matrix's"), (3, 0.25, "beyond"),
    ("radius", 0.25, "the matrix's"), ("radius", 1.0, "beyond"),
])
def test_automatic_eps_from_a_graph(neighbours, quantile, outcome):
    from sorvane import k_distance

    X, _, _ = touching_blobs(1)
    D = cdist(X, X)
    expected = k_distance(D, 5, "precomputed", quantile=quantile)
    if neighbours == "radius":  # rows in sparse regions hold fewer than 4 others
        graph = radius_neighbors_graph(X, k_distance(D, 5, "precomputed", quantile=0.5), mode="distance",
                                       include_self=True)
    else:
        graph = KNeighborsTransformer(n_neighbors=neighbours, mode="distance").fit_transform(X)
    if outcome == "beyond":
        with pytest.raises(ValueError, match=f"{quantile:g} quantile .* lies beyond what the neighbour graph X stores"):
            k_distance(graph, 5, "precomputed", quantile=quantile)
    else:
        assert k_distance(graph, 5, "precomputed", quantile=quantile) == expected


def test_eps_holdout_on_a_graph_tries_the_quantiles_it_holds():
    X, y, _ = touching_blobs(2, n_labels=20)
    D = cdist(X, X)
    from sorvane import k_distance

    graph = radius_neighbors_graph(X, k_distance(D, 5, "precomputed", quantile=0.6), mode="distance",
                                   include_self=True)
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")  # samples that need the centroids keep -1
        model = DensityClustering(eps="holdout", min_samples=5, metric="precomputed").fit(graph, y)
    tried = sorted(model.holdout_scores_)
    np.testing.assert_allclose(tried, [k_distance(D, 5, "precomputed", quantile=q) for q in (0.1, 0.25, 0.5)])


@pytest.fixture(scope="module")
def embeddings():
    """A uniform cube in 48 dimensions: even density, so that no sample has more than the 15 listed
    neighbours within the radii below, and few enough samples that the approximate lists are exact."""
    rng = np.random.default_rng(8)
    basis = np.linalg.qr(rng.normal(size=(48, 3)))[0].T
    cube = rng.uniform(size=(1200, 3))
    X = np.ascontiguousarray(cube @ basis + 0.01 * rng.normal(size=(1200, 48)))
    y = np.full(len(X), -1)
    labeled = rng.choice(len(X), 40, replace=False)
    y[labeled] = (cube[labeled, 0] > 0.5).astype(int) + (cube[labeled, 1] > 0.5)
    return X, y


@pytest.mark.parametrize("min_samples, quantile", [(5, 0.25), (3, 0.1), (2, 0.5)])
def test_approximate_neighbourhoods_give_the_exact_clusters_when_the_lists_hold_them(embeddings, min_samples, quantile):
    from sorvane import k_distance
    from sorvane.algorithms.src.scale.binaries import neighbours

    X, y = embeddings
    exact, _ = neighbours.kneighbors(X, 15, "brute", 1)
    found, _ = neighbours.approximate_kneighbors(X, 15, 1, 3)
    assert np.array_equal(found, exact)  # the fixture's lists are complete
    eps = k_distance(X, min_samples, quantile=quantile)
    within = (cdist(X, X) <= eps).sum(axis=1) - 1
    assert within.max() <= 15  # every neighbourhood is in the lists
    approximate = DensityClustering(eps=eps, min_samples=min_samples, algorithm="approximate", random_state=3).fit(X, y)
    brute = DensityClustering(eps=eps, min_samples=min_samples, algorithm="brute").fit(X, y)
    np.testing.assert_array_equal(approximate.labels_, brute.labels_)
    automatic = DensityClustering(min_samples=min_samples, algorithm="approximate", random_state=3).fit(X, y)
    assert automatic.eps_ == pytest.approx(k_distance(X, min_samples, quantile=0.25), rel=1e-6)


def test_approximate_fits_repeat_and_refuse_other_metrics(embeddings):
    X, y = embeddings
    model = DensityClustering(algorithm="approximate", random_state=1).fit(X, y)
    again = DensityClustering(algorithm="approximate", random_state=1, n_jobs=1).fit(X, y)
    np.testing.assert_array_equal(again.labels_, model.labels_)
    assert (model.labels_ >= 0).all()
    holdout = DensityClustering(eps="holdout", algorithm="approximate", random_state=1).fit(X, y)
    assert len(holdout.holdout_scores_) >= 3
    for metric in ("manhattan", "precomputed"):
        with pytest.raises(ValueError, match="algorithm='approximate' finds Euclidean neighbours"):
            DensityClustering(algorithm="approximate", metric=metric).fit(cdist(X, X) if metric == "precomputed" else X, y)


# ---- float32 samples ------------------------------------------------------------------------------------


def float32_case(seed):
    """Float32 blobs with duplicated samples and rounded values (ties), 1 to 384 features on both sides
    of the switch to the screened brute force, and a partial labelling."""
    rng = np.random.default_rng(seed)
    dims = [2, 11, 12, 30, 100, 384][seed % 6]
    n = int(rng.integers(200, 600))
    centres = rng.uniform(-3, 3, (4, dims))
    X = centres[rng.integers(0, 4, n)] + rng.standard_normal((n, dims))
    X[rng.random(n) < 0.2] = rng.uniform(-5, 5, dims)
    X[1:6] = X[0]
    if seed % 3 == 0:
        X = np.round(X, 1)
    y = np.full(n, -1)
    labeled = rng.choice(n, 12, replace=False)
    y[labeled] = rng.integers(0, 3, 12)
    return np.ascontiguousarray(X, dtype=np.float32), y


@pytest.mark.parametrize("seed", range(18))
def test_float32_samples_fit_as_their_float64_values(seed):
    X, y = float32_case(seed)
    algorithm = ["auto", "brute", "kd_tree"][seed % 3]
    metric = ["minkowski", "euclidean"][seed // 9]
    if seed % 2:  # eps given: a distance between two samples, so that pairs lie at the edge
        eps = float(np.linalg.norm(X[7].astype(np.float64) - X[8]))
    else:
        eps = "auto"
    before = X.copy()
    single = DensityClustering(eps=eps, min_samples=4, metric=metric, algorithm=algorithm, n_jobs=2).fit(X, y)
    double = DensityClustering(eps=eps, min_samples=4, metric=metric, algorithm=algorithm, n_jobs=2).fit(
        X.astype(np.float64), y)
    np.testing.assert_array_equal(X, before)  # the user's array is never written
    assert single.eps_ == double.eps_
    np.testing.assert_array_equal(single.labels_, double.labels_)
    np.testing.assert_array_equal(single.label_distributions_, double.label_distributions_)
    np.testing.assert_array_equal(single.predict(X[:40]), double.predict(X[:40]))
    assert list(single.stage_times_) == list(double.stage_times_)  # the same path


def test_float32_automatic_and_holdout_eps_of_unit_embeddings():
    from sorvane import k_distance

    rng = np.random.default_rng(3)
    X = rng.standard_normal((12000, 24)).astype(np.float32)  # past the 10000 samples the quantile is taken from
    X /= np.linalg.norm(X, axis=1, keepdims=True)
    for metric in ("minkowski", "euclidean"):
        assert k_distance(X, 5, metric, algorithm="brute") == k_distance(X.astype(np.float64), 5, metric,
                                                                         algorithm="brute")
    X, y = X[:1500], np.where(rng.random(1500) < 0.05, rng.integers(0, 2, 1500), -1)
    single = DensityClustering(eps="holdout").fit(X, y)
    double = DensityClustering(eps="holdout").fit(X.astype(np.float64), y)
    assert single.holdout_scores_ == double.holdout_scores_ and single.eps_ == double.eps_
    np.testing.assert_array_equal(single.labels_, double.labels_)


@pytest.mark.parametrize("algorithm, kept", [("auto", True), ("brute", True), ("approximate", True),
                                             ("kd_tree", False)])
def test_float32_samples_are_read_as_given_where_the_search_allows(algorithm, kept):
    import tracemalloc

    rng = np.random.default_rng(4)
    X = rng.standard_normal((3000, 384)).astype(np.float32)  # many features: X outweighs what grows with the samples
    y = np.where(rng.random(3000) < 0.02, rng.integers(0, 3, 3000), -1)
    tracemalloc.start()
    try:
        model = DensityClustering(algorithm=algorithm, random_state=0).fit(X, y)
        peak = tracemalloc.get_traced_memory()[1]
    finally:
        tracemalloc.stop()
    assert (peak < X.size * 8) == kept, f"{peak} bytes traced beside {X.size * 8} for a float64 copy of X"
    double = DensityClustering(algorithm=algorithm, random_state=0).fit(X.astype(np.float64), y)
    assert model.eps_ == double.eps_
    np.testing.assert_array_equal(model.labels_, double.labels_)
