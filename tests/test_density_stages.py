"""density_stages: the native radius search, expansion and completion against the single-threaded kernels."""

import numpy as np
import pytest
from scipy.spatial import KDTree
from scipy.spatial.distance import cdist
from sklearn.neighbors import BallTree

from interrupts import assert_interrupted
from sorvane import DensityClustering
from sorvane.algorithms.src.quorim.binaries import quorim_core, quorim_postprocess
from sorvane.algorithms.src.scale.binaries import density_stages
from sorvane import k_distance

ALGORITHMS = ["kd_tree", "brute"]

# (reduction, power) of the native search beside the query quorim_main makes for (metric, p).
SEARCHES = {
    ("minkowski", 2): ("grouped_squares", 2.0),
    ("minkowski", 1): ("absolute", 1.0),
    ("minkowski", 3): ("powers", 3.0),
    ("euclidean", 2): ("squares", 2.0),
    ("manhattan", 2): ("absolute", 1.0),
    ("chebyshev", 2): ("maximum", 1.0),
}


def reference_sets(X, eps, metric, p):
    if metric == "minkowski" and p == 2:
        tree = KDTree(X)
        return [set(h) for h in tree.query_ball_tree(tree, r=eps)]
    tree = BallTree(X, metric=metric, p=p) if metric == "minkowski" else BallTree(X, metric=metric)
    return [set(h.tolist()) for h in tree.query_radius(X, r=eps)]


def native_sets(X, eps, metric, p, algorithm, threads=2):
    offsets, neighbours = density_stages.radius_neighbours(X, eps, *SEARCHES[metric, p], algorithm, threads)
    assert offsets[0] == 0 and offsets[-1] == len(neighbours) and np.all(np.diff(offsets) >= 0)
    return [set(neighbours[offsets[i]:offsets[i + 1]].tolist()) for i in range(len(offsets) - 1)]


def blobs(rng, n, dims, noise_share=0.2, duplicates=5):
    centres = rng.uniform(-6, 6, (4, dims))
    X = centres[rng.integers(0, 4, n)] + rng.standard_normal((n, dims))
    noisy = rng.random(n) < noise_share
    X[noisy] = rng.uniform(-9, 9, (noisy.sum(), dims))
    X[1:1 + duplicates] = X[0]
    return np.ascontiguousarray(X)


# ---- radius neighbourhoods ------------------------------------------------------------------------------


@pytest.mark.parametrize("metric, p", list(SEARCHES))
@pytest.mark.parametrize("dims", [1, 3, 7, 12, 33, 384])
@pytest.mark.parametrize("algorithm", ALGORITHMS)
def test_neighbourhoods_are_those_of_the_tree_query(metric, p, dims, algorithm):
    rng = np.random.default_rng(dims * 31 + p)
    X = blobs(rng, 700, dims)
    eps = k_distance(X, 6, metric, p, quantile=0.5)
    assert native_sets(X, eps, metric, p, algorithm) == reference_sets(X, eps, metric, p)


@pytest.mark.parametrize("algorithm", ALGORITHMS)
@pytest.mark.parametrize(
    "X, eps, expected",
    [
        # A sample with no neighbour but itself, beside a close pair.
        pytest.param([[0.0], [0.5], [9.0]], 1.0, [{0, 1}, {0, 1}, {2}], id="isolated"),
        # Every sample within eps of every other.
        pytest.param(np.arange(12.0).reshape(6, 2), 100.0, [set(range(6))] * 6, id="all-within"),
        # 300 copies of one row (more than a leaf holds, and no coordinate to split on) and one apart.
        pytest.param([[1.0, 2.0]] * 300 + [[5.0, 5.0]], 1e-12, [set(range(300))] * 300 + [{300}], id="duplicates"),
        # Inclusive radius: a pair exactly eps apart (exactly representable) is in.
        pytest.param([[0.0], [0.25]], 0.25, [{0, 1}, {0, 1}], id="at-eps"),
        pytest.param(np.zeros((0, 3)), 1.0, [], id="empty"),
        pytest.param([[3.0, 4.0]], 0.0, [{0}], id="one-sample"),
    ],
)
def test_neighbourhoods_at_their_edges(X, eps, expected, algorithm):
    X = np.array(X, dtype=float).reshape(len(X), -1) if len(X) else np.zeros((0, 3))
    assert native_sets(X, eps, "minkowski", 2, algorithm) == expected
    assert native_sets(X, eps, "minkowski", 2, algorithm) == reference_sets(X, eps, "minkowski", 2)
    # The expansion over the compact runs: the last sample labeled, the others free.
    labels = np.full(len(X), -1, np.int32)
    labels[-1:] = 0
    for min_samples in (1, 2, 6, 301):
        np.testing.assert_array_equal(
            density_stages.cluster(X, eps, min_samples, labels, "grouped_squares", 2.0, algorithm, 2),
            quorim_core.quorim_main(X, eps, min_samples, labels, "minkowski", 2),
        )


@pytest.mark.parametrize("algorithm", ALGORITHMS)
@pytest.mark.parametrize("dims", [2, 20])
def test_threads_do_not_change_the_neighbourhoods(algorithm, dims):
    X = blobs(np.random.default_rng(dims), 2000, dims)
    eps = k_distance(X, 5, quantile=0.5)
    one = density_stages.radius_neighbours(X, eps, "grouped_squares", 2.0, algorithm, 1)
    many = density_stages.radius_neighbours(X, eps, "grouped_squares", 2.0, algorithm, 3)
    assert all(np.array_equal(a, b) for a, b in zip(one, many))


# ---- one k-d tree for the automatic eps and the clustering ----------------------------------------------


def shared_tree_case(seed):
    """Blobs large enough that a tree built on 2 or 3 threads grafts several subtrees, with copies
    of one row (nodes that cannot be split) and, every third seed, coordinates rounded to one
    decimal (many ties at the medians)."""
    rng = np.random.default_rng(1000 + seed)
    dims = int(rng.choice([1, 2, 3, 5, 8, 13]))
    X = blobs(rng, int(rng.integers(9000, 16000)), dims, noise_share=float(rng.choice([0.0, 0.2])),
              duplicates=int(rng.choice([5, 2500])))
    if seed % 3 == 0:
        X = np.round(X, 1)
    y = np.full(len(X), -1)
    labeled = rng.choice(len(X), int(rng.integers(1, 60)), replace=False)
    y[labeled] = rng.integers(0, 3, len(labeled))
    metric, p = list(SEARCHES)[seed % len(SEARCHES)]
    return X, y, metric, p, int(rng.choice([2, 5, 9]))


@pytest.mark.parametrize("seed", range(12))
def test_one_tree_serves_the_automatic_eps_and_the_clustering(seed):
    X, y, metric, p, min_samples = shared_tree_case(seed)
    eps, labels, clusters, completed = kernel_labels(X, y, metric, p, min_samples, -1)
    search = SEARCHES[metric, p]
    queries = np.ascontiguousarray(X[::5])
    alone = density_stages.kth_distance(X, min_samples, queries, *search, "kd_tree", 1)
    for threads in (1, 2, 3):
        tree = density_stages.kd_tree(X, search[0], threads)
        got = density_stages.kth_distance(X, min_samples, queries, *search, "kd_tree", 2, tree=tree)
        np.testing.assert_array_equal(got, alone, err_msg=f"{threads} threads")
        got = density_stages.cluster(X, eps, min_samples, labels, *search, "kd_tree", 2, tree=tree)
        np.testing.assert_array_equal(got, clusters, err_msg=f"{threads} threads")
    model = DensityClustering(min_samples=min_samples, metric=metric, p=p, algorithm="kd_tree", n_jobs=3).fit(X, y)
    assert model.eps_ == eps
    classes = np.unique(y[y >= 0])
    np.testing.assert_array_equal(model.labels_, np.where(completed >= 0, classes[np.maximum(completed, 0)], -1))


@pytest.mark.parametrize(
    "call, error, message",
    [
        (lambda X, tree: density_stages.cluster(X, 1.0, 2, np.zeros(len(X), np.int32), "grouped_squares", 2.0,
                                                "kd_tree", tree=object()), TypeError, "tree must be None or a tree"),
        (lambda X, tree: density_stages.cluster(X.copy(), 1.0, 2, np.zeros(len(X), np.int32), "grouped_squares", 2.0,
                                                "kd_tree", tree=tree), ValueError, "another array"),
        (lambda X, tree: density_stages.kth_distance(X[:-1], 2, X, "grouped_squares", 2.0, "kd_tree", tree=tree),
         ValueError, "another array"),
        (lambda X, tree: density_stages.cluster(X, 1.0, 2, np.zeros(len(X), np.int32), "grouped_squares", 2.0,
                                                "brute", tree=tree), ValueError, "algorithm='kd_tree' only"),
        (lambda X, tree: density_stages.kth_distance(X, 2, X, "squares", 2.0, "kd_tree",
                                                     tree=density_stages.kd_tree(X, "absolute")),
         ValueError, "screens differently"),
        (lambda X, tree: density_stages.kd_tree(X, "cosine"), ValueError, "reduction"),
        (lambda X, tree: density_stages.kd_tree(X, "squares", 0), ValueError, "n_threads"),
    ],
    ids=["not-a-tree", "other-array", "other-shape", "brute", "other-screening", "reduction", "threads"],
)
def test_shared_tree_refusals(call, error, message):
    X = np.random.default_rng(0).standard_normal((40, 12))
    tree = density_stages.kd_tree(X, "squares", 2)
    with pytest.raises(error, match=message):
        call(X, tree)


@pytest.mark.parametrize(
    "call, error, message",
    [
        (lambda X: density_stages.radius_neighbours(X, 1.0, "cosine", 2.0, "brute"), ValueError, "reduction"),
        (lambda X: density_stages.radius_neighbours(X, 1.0, "squares", 2.0, "ball_tree"), ValueError, "algorithm"),
        (lambda X: density_stages.radius_neighbours(X, -1.0, "squares", 2.0, "brute"), ValueError, "eps"),
        (lambda X: density_stages.radius_neighbours(X, 1.0, "powers", 0.0, "brute"), ValueError, "power"),
        (lambda X: density_stages.radius_neighbours(X, 1.0, "squares", 2.0, "brute", 0), ValueError, "n_threads"),
        (lambda X: density_stages.radius_neighbours(X[:, :0].copy(), 1.0, "squares", 2.0, "brute"), ValueError,
         "feature"),
        (lambda X: density_stages.cluster(X, 1.0, 2, np.zeros(3, np.int32), "squares", 2.0, "brute"), ValueError,
         "labels"),
        (lambda X: density_stages.complete(X, np.zeros(3, np.int32), "euclidean", 2.0, -1), ValueError, "clusters"),
        (lambda X: density_stages.complete(X, np.zeros(4, np.int32), "cosine", 2.0, -1), ValueError, "distance"),
        (lambda X: density_stages.kth_distance(X, 0, X, "squares", 2.0, "brute"), ValueError, "k"),
    ],
)
def test_bad_arguments(call, error, message):
    with pytest.raises(error, match=message):
        call(np.zeros((4, 2)))


# ---- the whole method against the single-threaded kernels -----------------------------------------------


def random_case(seed):
    rng = np.random.default_rng(seed)
    dims = int(rng.choice([1, 2, 3, 5, 13, 24]))
    X = blobs(rng, int(rng.integers(150, 600)), dims, noise_share=float(rng.choice([0.0, 0.1, 0.4])))
    classes = int(rng.integers(1, 5))
    y = np.full(len(X), -1)
    labeled = rng.random(len(X)) < float(rng.choice([0.005, 0.05, 0.3]))
    labeled[int(rng.integers(len(X)))] = True
    y[labeled] = rng.integers(0, classes, labeled.sum())
    metric, p = list(SEARCHES)[seed % len(SEARCHES)]
    min_samples = int(rng.choice([1, 2, 4, 7]))
    threshold = int(rng.choice([-1, -1, 1])) if len(np.unique(y[labeled])) > 1 else -1
    return X, y, metric, p, min_samples, threshold


def kernel_labels(X, y, metric, p, min_samples, threshold):
    codes = np.unique(y[y >= 0], return_inverse=True)[1]
    labels = np.full(len(y), -1, np.int32)
    labels[y >= 0] = codes
    eps = k_distance(X, min_samples, metric, p, quantile=0.25)
    clusters = quorim_core.quorim_main(X, eps, min_samples, labels, metric, p)
    return eps, labels, clusters, quorim_postprocess.quorim_postprocess(X, clusters, metric, p, threshold)


@pytest.mark.parametrize("seed", range(36))
def test_every_path_gives_the_labels_of_the_kernels(seed):
    X, y, metric, p, min_samples, threshold = random_case(seed)
    eps, labels, clusters, completed = kernel_labels(X, y, metric, p, min_samples, threshold)
    search = SEARCHES[metric, p]
    for algorithm in ALGORITHMS:
        for threads in (1, 3):
            got = density_stages.cluster(X, eps, min_samples, labels, *search, algorithm, threads)
            np.testing.assert_array_equal(got, clusters, err_msg=f"{algorithm}, {threads} threads")
        model = DensityClustering(
            min_samples=min_samples, metric=metric, p=p, threshold=threshold, algorithm=algorithm, n_jobs=2
        ).fit(X, y)
        assert model.eps_ == eps
        classes = np.unique(y[y >= 0])
        expected = np.where(completed >= 0, classes[np.maximum(completed, 0)], -1)
        np.testing.assert_array_equal(model.labels_, expected, err_msg=algorithm)


@pytest.mark.parametrize(
    "metric, p, distance, power",
    [("minkowski", 2, "euclidean", 2.0), ("minkowski", 1, "manhattan", 1.0), ("minkowski", 3, "minkowski", 3.0),
     ("chebyshev", 2, "chebyshev", 1.0)],
)
@pytest.mark.parametrize("dims", [1, 4])
@pytest.mark.parametrize("threshold", [-1, 2])
def test_completion_is_that_of_quorim_postprocess(metric, p, distance, power, dims, threshold):
    rng = np.random.default_rng(dims)
    X = rng.standard_normal((3000, dims)) * 5
    clusters = rng.integers(-4, 4, len(X)).astype(np.int32)  # classes 0-3, noise and clusters -2 .. -4
    expected = quorim_postprocess.quorim_postprocess(X, clusters, metric, p, threshold)
    for threads in (1, 3):
        got = density_stages.complete(X, clusters, distance, power, threshold, threads)
        np.testing.assert_array_equal(got, expected)


@pytest.mark.parametrize("dims", [2, 16, 40])
@pytest.mark.parametrize("algorithm", ALGORITHMS)
def test_kth_distance_is_that_of_the_tree_query(dims, algorithm):
    rng = np.random.default_rng(dims)
    X = blobs(rng, 3000, dims, duplicates=8)
    # Rows of the data (as the automatic eps asks) and points off it: far out, between the blobs.
    queries = np.vstack([X[::7], rng.uniform(-30, 30, (60, dims))])
    for k in (1, 4, 9, 300, 3000):
        expected = KDTree(X).query(queries, k=[k])[0][:, 0]
        got = np.sqrt(density_stages.kth_distance(X, k, queries, "grouped_squares", 2.0, algorithm, 2))
        np.testing.assert_array_equal(got, expected)


@pytest.mark.parametrize("metric, p", SEARCHES)
@pytest.mark.parametrize("algorithm", ALGORITHMS)
def test_k_distance_found_natively_is_that_of_the_library_trees(metric, p, algorithm):
    # The p-th root taken as the trees take it (C's pow; NumPy's power differs by an ulp at times).
    X = blobs(np.random.default_rng(p), 2000, 4, duplicates=8)
    for k in (1, 5, 40):
        for quantile in np.linspace(0, 1, 11):
            assert (k_distance(X, k, metric, p, quantile, algorithm=algorithm, n_jobs=2)
                    == k_distance(X, k, metric, p, quantile)), (k, quantile)
@pytest.mark.parametrize("reduction", ["grouped_squares", "squares"])
@pytest.mark.parametrize("dims", [12, 40, 384])
def test_kth_distance_of_rows_is_that_of_the_row_queries(reduction, dims):
    rng = np.random.default_rng(dims)
    X = blobs(rng, 1500, dims, duplicates=8)
    X[100:110] /= np.linalg.norm(X[100:110], axis=1, keepdims=True)  # a few on the unit sphere
    # Rows 0-2 are duplicates of each other (distance 0 to several rows); the others in any order.
    rows = np.concatenate([[0, 1, 2], 3 + rng.permutation(len(X) - 3)[:400]])
    for k in (1, 2, 6, 300, len(X)):
        expected = density_stages.kth_distance(X, k, X[rows], reduction, 2.0, "kd_tree", 2)
        got = density_stages.kth_distance_of_rows(X, k, rows.astype(np.int64), reduction, 2.0, 2)
        np.testing.assert_array_equal(got, expected)


@pytest.mark.parametrize(
    "call, message",
    [
        (lambda X, r: density_stages.kth_distance_of_rows(X, 0, r, "squares", 2.0), "k must be between 1 and 20"),
        (lambda X, r: density_stages.kth_distance_of_rows(X, 21, r, "squares", 2.0), "k must be between 1 and 20"),
        (lambda X, r: density_stages.kth_distance_of_rows(X, 2, r + 18, "squares", 2.0), r"rows must lie in \[0, 20\)"),
        (lambda X, r: density_stages.kth_distance_of_rows(X, 2, r - 1, "squares", 2.0), r"rows must lie in"),
        (lambda X, r: density_stages.kth_distance_of_rows(X, 2, r * 0, "squares", 2.0), "rows must be distinct"),
        (lambda X, r: density_stages.kth_distance_of_rows(X, 2, r, "absolute", 1.0), "needs a Euclidean reduction"),
    ],
    ids=["k-zero", "k-above-n", "row-above", "row-negative", "repeated-rows", "manhattan"],
)
def test_kth_distance_of_rows_refusals(call, message):
    X = np.random.default_rng(0).standard_normal((20, 16))
    with pytest.raises(ValueError, match=message):
        call(X, np.arange(3, dtype=np.int64))


def test_density_method_in_many_dimensions_takes_brute_force_with_the_trees_labels(capsys):
    rng = np.random.default_rng(7)
    centres = rng.standard_normal((5, 128))
    X = centres[rng.integers(0, 5, 3000)] + 0.8 * rng.standard_normal((3000, 128))
    X /= np.linalg.norm(X, axis=1, keepdims=True)
    y = np.full(len(X), -1)
    y[rng.choice(len(X), 40, replace=False)] = rng.integers(0, 5, 40)
    auto = DensityClustering(verbose=True).fit(X, y)
    assert "clusters (brute" in capsys.readouterr().out
    tree = DensityClustering(algorithm="kd_tree").fit(X, y)
    assert auto.eps_ == tree.eps_
    np.testing.assert_array_equal(auto.labels_, tree.labels_)


def test_other_metrics_take_the_kernels_and_say_so(capsys):
    X = blobs(np.random.default_rng(0), 200, 3)
    y = np.full(len(X), -1)
    y[:3] = [0, 1, 0]
    DensityClustering(metric="canberra", verbose=True).fit(X, y)
    assert "quorim_main" in capsys.readouterr().out
    with pytest.raises(ValueError, match="algorithm='brute' serves the Minkowski family"):
        DensityClustering(metric="canberra", algorithm="brute").fit(X, y)
    with pytest.raises(ValueError, match="algorithm must be one of"):
        DensityClustering(algorithm="ball_tree").fit(X, y)


def test_cluster_answers_ctrl_c():
    setup = """
    import numpy as np
    from sorvane.algorithms.src.scale.binaries import density_stages

    X = np.random.default_rng(0).standard_normal((150000, 3))
    labels = np.full(len(X), -1, np.int32)
    """
    assert_interrupted(setup, "density_stages.cluster(X, 0.05, 5, labels, 'grouped_squares', 2.0, 'brute', 2)")


def test_tree_build_answers_ctrl_c():
    # Each build takes about a second: the interrupt must not wait for the build to end.
    setup = """
    import numpy as np
    from sorvane.algorithms.src.scale.binaries import density_stages

    X = np.random.default_rng(0).standard_normal((4000000, 3))
    """
    assert_interrupted(setup, "[density_stages.kd_tree(X, 'grouped_squares', 2) for _ in range(50)]")


@pytest.mark.parametrize(
    "call",
    [
        "density_stages.cluster(X, 8.0, 5, labels, 'grouped_squares', 2.0, 'brute', 2)",
        "density_stages.kth_distance_of_rows(X, 5, np.arange(len(X)), 'grouped_squares', 2.0, 2)",
        "density_stages.cluster(X.astype(np.float32), 8.0, 5, labels, 'grouped_squares', 2.0, 'brute', 2)",
    ],
    ids=["radius", "kth", "radius of float32 data"],
)
def test_screened_searches_answer_ctrl_c(call):
    setup = """
    import numpy as np
    from sorvane.algorithms.src.scale.binaries import density_stages

    X = np.random.default_rng(0).standard_normal((150000, 64))
    labels = np.full(len(X), -1, np.int32)
    """
    assert_interrupted(setup, call)


# ---- a distance matrix instead of features ---------------------------------------------------------------


def precomputed_case(seed):
    """Blobs with noise and duplicates, some labels; n - 1 not a multiple of 4, so that the automatic
    eps (the lower quartile) lies between two distances rather than on one."""
    rng = np.random.default_rng(seed)
    n = 4 * int(rng.integers(30, 120)) + 3
    dims = int(rng.choice([1, 2, 5, 13]))
    X = blobs(rng, n, dims, noise_share=float(rng.choice([0.0, 0.2])), duplicates=int(rng.choice([0, 6])))
    y = np.full(n, -1)
    labeled = rng.choice(n, int(rng.integers(1, 12)), replace=False)
    y[labeled] = rng.integers(0, 3, len(labeled))
    return X, y, int(rng.choice([1, 3, 5])), int(rng.choice([-1, -1, 1]))


@pytest.mark.parametrize("seed", range(16))
def test_distance_matrix_gives_the_labels_of_the_features(seed):
    X, y, min_samples, threshold = precomputed_case(seed)
    if threshold >= len(np.unique(y[y >= 0])):
        threshold = -1
    D = cdist(X, X)
    features = DensityClustering(min_samples=min_samples, threshold=threshold).fit(X, y)
    model = DensityClustering(metric="precomputed", min_samples=min_samples, threshold=threshold).fit(D, y)
    assert model.eps_ == pytest.approx(features.eps_, rel=1e-12)
    np.testing.assert_array_equal(model.labels_, features.labels_)
    new = np.random.default_rng(seed).uniform(-9, 9, (7, X.shape[1]))
    np.testing.assert_array_equal(model.predict(cdist(new, X)), features.predict(new))


@pytest.mark.parametrize(
    "X, eps, y",
    [
        # A sample with no neighbour but itself; every sample within eps; duplicates only.
        pytest.param([[0.0], [0.5], [9.0], [9.4]], 1.0, [0, -1, -1, 1], id="isolated"),
        pytest.param(np.arange(12.0).reshape(6, 2), 100.0, [-1, 1, -1, -1, 0, -1], id="all-within"),
        pytest.param([[1.0, 2.0]] * 20 + [[5.0, 5.0]] * 3, 1e-9, [0] + [-1] * 21 + [1], id="duplicates"),
    ],
)
@pytest.mark.parametrize("min_samples", [1, 3])
def test_distance_matrix_at_the_edges(X, eps, y, min_samples):
    X = np.array(X, dtype=float)
    expected = DensityClustering(eps=eps, min_samples=min_samples).fit(X, y).labels_
    got = DensityClustering(eps=eps, min_samples=min_samples, metric="precomputed").fit(cdist(X, X), y).labels_
    np.testing.assert_array_equal(got, expected)


def test_distance_matrix_refusals():
    D = cdist(np.arange(4.0)[:, None], np.arange(4.0)[:, None])
    with pytest.raises(ValueError, match="algorithm='kd_tree' needs feature vectors"):
        DensityClustering(metric="precomputed", algorithm="kd_tree").fit(D, [0, -1, -1, 1])
    with pytest.raises(ValueError, match="sum of their squares"):
        DensityClustering(metric="precomputed").fit(D * 1e160, [0, -1, -1, 1])
    with pytest.raises(ValueError, match="offsets must not decrease"):
        density_stages.expand(np.array([0, 2, 1, 2]), np.array([0, 1]), 1, np.zeros(3, np.int32))
    with pytest.raises(IndexError):
        density_stages.expand(np.array([0, 1]), np.array([5]), 1, np.zeros(1, np.int32))


# ---- float32 data --------------------------------------------------------------------------------------


@pytest.mark.parametrize("seed", range(8))
def test_float32_data_gives_the_results_of_the_same_float64_values(seed):
    rng = np.random.default_rng(seed)
    dims = [12, 13, 40, 384][seed % 4]
    X = (blobs(rng, int(rng.integers(200, 700)), dims) / 3).astype(np.float32)  # 5 copies of the first row
    double = X.astype(np.float64)
    reduction = ("grouped_squares", "squares")[seed % 2]
    rows = np.sort(rng.choice(len(X), len(X) // 2, replace=False)).astype(np.int64)
    kth = density_stages.kth_distance_of_rows(X, 6, rows, reduction, 2.0, 2)
    np.testing.assert_array_equal(kth, density_stages.kth_distance_of_rows(double, 6, rows, reduction, 2.0, 2))
    # eps at a distance between two samples: pairs at the edge, which float32 sums would misjudge.
    eps = float(np.sqrt(np.quantile(kth, 0.3, method="nearest")))
    for single, wide in zip(density_stages.radius_neighbours(X, eps, reduction, 2.0, "brute", 3),
                            density_stages.radius_neighbours(double, eps, reduction, 2.0, "brute", 3)):
        np.testing.assert_array_equal(single, wide)
    labels = np.full(len(X), -1, np.int32)
    labels[rng.choice(len(X), 8, replace=False)] = rng.integers(0, 3, 8)
    clusters = density_stages.cluster(X, eps, 4, labels, reduction, 2.0, "brute", 2)
    np.testing.assert_array_equal(clusters, density_stages.cluster(double, eps, 4, labels, reduction, 2.0, "brute", 2))
    for distance, power in [("euclidean", 2.0), ("manhattan", 1.0), ("chebyshev", 1.0), ("minkowski", 3.0)]:
        np.testing.assert_array_equal(density_stages.complete(X, clusters, distance, power, -1, 2),
                                      density_stages.complete(double, clusters, distance, power, -1, 2))


def test_float32_completion_in_few_dimensions_is_that_of_float64():
    rng = np.random.default_rng(5)
    for dims in (1, 3):
        X = (rng.standard_normal((400, dims)) * 1e3).astype(np.float32)
        clusters = np.where(rng.random(400) < 0.3, -1, rng.integers(0, 4, 400)).astype(np.int32)
        for threshold in (-1, 2):
            np.testing.assert_array_equal(density_stages.complete(X, clusters, "euclidean", 2.0, threshold, 2),
                                          density_stages.complete(X.astype(np.float64), clusters, "euclidean", 2.0,
                                                                  threshold, 2))


FLOAT32_SEARCH = "float32 data is searched by brute force with a Euclidean reduction from 12 features on only"


@pytest.mark.parametrize("call, error, message", [
    (lambda X: density_stages.radius_neighbours(X, 1.0, "squares", 2.0, "kd_tree", 1), ValueError, FLOAT32_SEARCH),
    (lambda X: density_stages.radius_neighbours(X, 1.0, "absolute", 1.0, "brute", 1), ValueError, FLOAT32_SEARCH),
    (lambda X: density_stages.radius_neighbours(X[:, :11].copy(), 1.0, "squares", 2.0, "brute", 1), ValueError,
     FLOAT32_SEARCH),
    (lambda X: density_stages.cluster(X, 1.0, 2, np.full(len(X), -1, np.int32), "squares", 2.0, "brute", 1,
                                      tree=density_stages.kd_tree(X.astype(np.float64), "squares")),
     ValueError, "a tree is searched with algorithm='kd_tree' only"),
    (lambda X: density_stages.kth_distance_of_rows(X, 2, np.arange(3), "maximum", 1.0, 1), ValueError,
     "needs a Euclidean reduction"),
    (lambda X: density_stages.kth_distance(X, 2, X, "squares", 2.0, "brute", 1), ValueError, "DTYPE_t"),
    (lambda X: density_stages.kd_tree(X, "squares"), ValueError, "DTYPE_t"),
])
def test_float32_data_off_the_screened_search_is_refused(call, error, message):
    X = np.random.default_rng(0).standard_normal((50, 16)).astype(np.float32)
    with pytest.raises(error, match=message):
        call(X)
