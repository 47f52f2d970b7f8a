import numpy as np
import pytest

from interrupts import assert_interrupted
from sorvane import GraphClustering, PoissonClustering, TreeCutClustering
from sorvane.algorithms.src.scale.binaries import neighbours as nb
from sorvane.algorithms.src.velmar.binaries import nearmesh

ALGORITHMS = ["brute", "kd_tree"]


def random_samples(rng, n, d, clusters=1):
    """Tie-free samples of a random spread and offset (from 1e-3 to 1e3), around `clusters`
    far-apart centres (so that a search can pass over whole clusters)."""
    spread = 10.0 ** rng.uniform(-3, 3)
    centres = rng.uniform(-30, 30, size=(clusters, d)) * (clusters > 1)
    return (rng.normal(size=(n, d)) + centres[rng.integers(0, clusters, n)]) * spread + rng.uniform(-100, 100) * spread


def graph_lists(connections, weights):
    return [c.tolist() for c in connections.to_numpy_all()], [w.tolist() for w in weights.to_numpy_all()]


def csr_lists(indptr, neighbours, weights):
    rows = range(len(indptr) - 1)
    return ([neighbours[indptr[i]:indptr[i + 1]].tolist() for i in rows],
            [weights[indptr[i]:indptr[i + 1]].tolist() for i in rows])


# (n, d, k, clusters): d from 1 to 384, k from 1 to 70; each case on several random inputs. From 48
# features on the whole search pairs blocks of 64 rows: k = n - 1 over a partial last block, k
# above a block's size, and embeddings' dimensions.
CASES = [(40, 1, 1, 1), (200, 1, 7, 3), (300, 2, 10, 1), (500, 3, 40, 1), (250, 5, 3, 1), (400, 8, 12, 1),
         (300, 13, 20, 1), (200, 32, 10, 1), (150, 64, 5, 1), (120, 33, 40, 1), (600, 4, 2, 1),
         (3000, 3, 10, 12), (2500, 16, 8, 6), (1500, 40, 25, 4), (65, 48, 64, 1), (500, 128, 70, 3),
         (900, 384, 10, 5)]


@pytest.mark.parametrize("n, d, k, clusters", CASES)
def test_same_neighbours_and_graph_as_mutual_knn(n, d, k, clusters):
    rng = np.random.default_rng(n * 1000 + d * 10 + k)
    for _ in range(3):
        X = random_samples(rng, n, d, clusters)
        connections, weights, knn_indices, knn_distances = nearmesh.mutual_knn(X, k)
        expected_graph = graph_lists(connections, weights)
        for algorithm in ALGORITHMS:
            for threads in (1, 3):
                indices, distances = nb.kneighbors(X, k, algorithm, threads)
                assert indices.dtype == np.int64 and distances.dtype == np.float32
                assert indices.flags.c_contiguous and distances.flags.c_contiguous
                np.testing.assert_array_equal(indices, knn_indices)
                np.testing.assert_array_equal(distances, knn_distances)
        for threads in (1, 3):
            assert csr_lists(*nb.mutual_graph(knn_indices, knn_distances, threads)) == expected_graph


def awkward_samples(rng, kind, n, d):
    """Samples where screening is hard: ties, copies, or rows whose int8 rounding is coarse next to
    their distances (tight clusters far from the mean, row norms over six orders of magnitude)."""
    if kind == "ties":
        return rng.integers(0, 3, size=(n, d)).astype(float)
    if kind == "copies":
        return random_samples(rng, n // 3 + 1, d)[rng.integers(0, n // 3 + 1, n)]
    if kind == "far tight clusters":
        centres = rng.normal(size=(4, d)) * 1e3 + 5e3
        return centres[rng.integers(0, 4, n)] + rng.normal(size=(n, d)) * 1e-3
    if kind == "norms apart":
        return rng.normal(size=(n, d)) * 10.0 ** rng.uniform(-3, 3, size=(n, 1))
    return random_samples(rng, n, d, clusters=3) * {"tiny": 1e-140, "huge": 1e140, "plain": 1.0}[kind]


# The whole search pairs row blocks from 48 features on, screened by int8 products where the
# processor has AVX-512 VNNI (float32 scores elsewhere, and for the tiny and huge magnitudes).
@pytest.mark.parametrize("d", [47, 48, 80, 200])
@pytest.mark.parametrize("kind", ["plain", "ties", "copies", "far tight clusters", "norms apart", "tiny", "huge"])
def test_brute_force_matches_the_tree_around_the_screening_switches(d, kind):
    rng = np.random.default_rng(d * 100 + len(kind))
    for _ in range(4):
        n = int(rng.integers(65, 700))
        k = int(rng.choice([1, 10, min(70, n - 1)]))
        X = awkward_samples(rng, kind, n, d)
        expected = nb.kneighbors(X, k, "kd_tree", 1)
        for threads in (1, 2):
            indices, distances = nb.kneighbors(X, k, "brute", threads)
            np.testing.assert_array_equal(indices, expected[0])
            np.testing.assert_array_equal(distances, expected[1])


@pytest.mark.parametrize("algorithm", ALGORITHMS)
@pytest.mark.parametrize("d", [6, 60])  # with 60 features the whole search pairs blocks, row blocks do not
def test_row_blocks_concatenate_to_the_whole(algorithm, d):
    X = random_samples(np.random.default_rng(5), 700, d, clusters=3)
    whole = nb.kneighbors(X, 9, algorithm, 2)
    cuts = [0, 1, 1, 250, 699, 700]
    parts = [nb.kneighbors(X, 9, algorithm, 2, start=a, stop=b) for a, b in zip(cuts, cuts[1:])]
    assert parts[1][0].shape == (0, 9)
    for got, expected in zip(zip(*parts), whole):
        np.testing.assert_array_equal(np.concatenate(got), expected)
    # keywords, and stop=None for the end
    tail = nb.kneighbors(X=X, k=9, algorithm=algorithm, n_threads=1, start=600, stop=None, progress=None)
    np.testing.assert_array_equal(tail[0], whole[0][600:])


@pytest.mark.parametrize("d", [2, 20])
def test_distances_closer_than_float32_resolution_are_ranked_exactly(d):
    # Around the first row, rings of radius 1 + i * 1e-9: a float32 comparison cannot rank them.
    rng = np.random.default_rng(d)
    directions = rng.normal(size=(3000, d))
    radii = 1.0 + rng.permutation(3000) * 1e-9
    X = np.vstack([np.zeros(d), directions / np.linalg.norm(directions, axis=1, keepdims=True) * radii[:, None]])
    X += 1e3  # far from the origin too
    for k in (1, 7):
        expected = nearmesh.mutual_knn(X, k)[2][0]
        assert nb.kneighbors(X, k, "brute", 2, 0, 1)[0][0].tolist() == expected.tolist()


@pytest.mark.parametrize("scale", [1e-140, 1e-20, 1e30, 1e150])
@pytest.mark.parametrize("outlier", [False, True])
def test_extreme_magnitudes(scale, outlier):
    # Far beyond float32's range, and a cluster a far outlier would squash to zero in float32.
    X = random_samples(np.random.default_rng(7), 1200, 5, clusters=3) * scale
    if outlier:
        X[-1] = 1e150 if scale < 1e100 else 1e152
    with np.errstate(over="ignore"):  # distances beyond float32 are kept as inf
        expected = nearmesh.mutual_knn(X, 4)[2:]
    for algorithm in ALGORITHMS:
        indices, distances = nb.kneighbors(X, 4, algorithm, 2, 0, len(X) - 1)
        np.testing.assert_array_equal(indices, expected[0][:-1])
        np.testing.assert_array_equal(distances, expected[1][:-1])


def test_duplicates_are_neighbours_but_a_row_never_is_its_own():
    X = np.array([[0.0, 0.0], [1.0, 0.0], [0.0, 0.0], [0.0, 0.0], [5.0, 5.0]])
    for algorithm in ALGORITHMS:
        indices, distances = nb.kneighbors(X, 3, algorithm)
        for row in range(len(X)):
            assert row not in indices[row]
        assert sorted(indices[0][:2]) == [2, 3] and distances[0][:2].tolist() == [0.0, 0.0]
        # equal distances ranked by index
        assert indices[:4].tolist() == [[2, 3, 1], [0, 2, 3], [0, 3, 1], [0, 2, 1]]


def test_a_row_with_more_duplicates_than_k_keeps_k_of_them():
    X = np.zeros((6, 3))
    X[5] = 1.0
    for algorithm in ALGORITHMS:
        indices, distances = nb.kneighbors(X, 2, algorithm)
        assert all(row not in indices[row] and set(indices[row]) <= set(range(5)) for row in range(5))
        assert not distances[:5].any()


def mutual_graph_reference(indices, distances):
    """Straight from the definition: j from row i, once per occurrence of i in row j."""
    connections, weights = [], []
    for i, row in enumerate(indices):
        connections.append([])
        weights.append([])
        for j, neighbour in enumerate(row):
            for _ in range(int(np.count_nonzero(indices[neighbour] == i))):
                connections[i].append(int(neighbour))
                weights[i].append(float(distances[i, j]))
    return connections, weights


@pytest.mark.parametrize("n, k, seed", [(1, 3, 0), (5, 4, 1), (30, 6, 2), (200, 3, 3)])
def test_mutual_graph_of_arbitrary_tables(n, k, seed):
    # Rows with repeated entries and self entries: each occurrence counts, in row order.
    rng = np.random.default_rng(seed)
    indices = rng.integers(0, n, size=(n, k))
    distances = rng.random((n, k), dtype=np.float32)
    expected = mutual_graph_reference(indices, distances)
    for threads in (1, 2, 5):
        assert csr_lists(*nb.mutual_graph(indices, distances, threads)) == expected
    # strided and read-only tables are read in place
    wide = np.zeros((n, 2 * k), dtype=np.int64)
    wide[:, ::2] = indices
    wide.flags.writeable = False
    assert csr_lists(*nb.mutual_graph(wide[:, ::2], distances, 2)) == expected


def test_mutual_graph_of_empty_tables():
    indptr, neighbours, weights = nb.mutual_graph(np.zeros((0, 3), np.int64), np.zeros((0, 3), np.float32))
    assert indptr.tolist() == [0] and neighbours.dtype == np.int64 and weights.dtype == np.float32
    indptr, neighbours, _ = nb.mutual_graph(np.zeros((4, 0), np.int64), np.zeros((4, 0), np.float32))
    assert indptr.tolist() == [0] * 5 and neighbours.size == 0


X10 = np.random.default_rng(0).random((10, 2))

ERRORS = [
    # (call, exception, message)
    (lambda: nb.kneighbors(X10, 0), ValueError, r"k must be at least 1 and below the number of samples \(10\), got 0"),
    (lambda: nb.kneighbors(X10, 10), ValueError, "k must be at least 1"),
    (lambda: nb.kneighbors(X10, 3, "ball_tree"), ValueError, "algorithm must be 'brute' or 'kd_tree', got 'ball_tree'"),
    (lambda: nb.kneighbors(X10, 3, None), ValueError, "algorithm must be"),
    (lambda: nb.kneighbors(X10, 3, "brute", 0), ValueError, "n_threads must be at least 1, got 0"),
    (lambda: nb.kneighbors(X10, 3, start=4, stop=3), ValueError, r"0 <= start <= stop <= 10, got 4 and 3"),
    (lambda: nb.kneighbors(X10, 3, start=-1), ValueError, "start"),
    (lambda: nb.kneighbors(X10, 3, stop=11), ValueError, "stop"),
    (lambda: nb.kneighbors(X10, 3, progress=3), TypeError, "progress must be None or a callable"),
    (lambda: nb.kneighbors(X10.astype(np.float16), 3), ValueError, "Buffer dtype mismatch"),
    (lambda: nb.kneighbors(np.asfortranarray(X10), 3), ValueError, "not C contiguous"),
    (lambda: nb.mutual_graph(np.array([[1], [2]]), np.zeros((2, 1), np.float32)), IndexError,
     "index 2 is out of bounds for axis 0 with size 2"),
    (lambda: nb.mutual_graph(np.array([[1], [-1]]), np.zeros((2, 1), np.float32)), IndexError, "index -1"),
    (lambda: nb.mutual_graph(np.zeros((2, 2), np.int64), np.zeros((2, 3), np.float32)), ValueError,
     r"same shape, got \(2, 2\) and \(2, 3\)"),
    (lambda: nb.mutual_graph(np.zeros((2, 2), np.int64), np.zeros((2, 2)), 1), ValueError, "Buffer dtype mismatch"),
]


@pytest.mark.parametrize("call, exception, message", ERRORS)
def test_errors(call, exception, message):
    with pytest.raises(exception, match=message):
        call()


@pytest.mark.parametrize("bad", [np.nan, np.inf, -np.inf])
@pytest.mark.parametrize("algorithm", ALGORITHMS)
def test_non_finite_samples_are_refused(bad, algorithm):
    X = X10.copy()
    X[7, 1] = bad
    with pytest.raises(ValueError, match="X must hold finite values only"):
        nb.kneighbors(X, 3, algorithm, start=0, stop=2)  # also when the bad row is not queried


# The brute force by float32 scores (48 features) and by int8 products (128); the tree is built
# before the search answers Ctrl-C: small enough to take 0.2 s.
@pytest.mark.parametrize("algorithm, n, d", [("brute", 200000, 48), ("brute", 100000, 128), ("kd_tree", 50000, 48)])
def test_ctrl_c_stops_a_long_search(algorithm, n, d):
    setup = f"""
        import numpy as np
        from sorvane.algorithms.src.scale.binaries import neighbours
        X = np.random.default_rng(0).normal(size=({n}, {d}))
    """
    assert_interrupted(setup, f"neighbours.kneighbors(X, 10, {algorithm!r}, 2)")


# ---- the estimator's side ----------------------------------------------------------------------------------


@pytest.mark.parametrize("algorithm", ["auto", "kd_tree", "brute"])
def test_estimator_neighbour_graph_is_mutual_knn(algorithm):
    X = random_samples(np.random.default_rng(3), 300, 12)
    connections, weights, knn_indices, knn_distances = nearmesh.mutual_knn(X, 6)
    for n_jobs in (None, 1, 2):
        indptr, mutual, mutual_weights, indices, distances = GraphClustering(
            algorithm=algorithm, n_jobs=n_jobs)._neighbour_graph(X, 6)
        assert csr_lists(indptr, mutual, mutual_weights) == graph_lists(connections, weights)
        np.testing.assert_array_equal(indices, knn_indices)
        np.testing.assert_array_equal(distances, knn_distances)


@pytest.mark.parametrize("algorithm", ["ball_tree", "", None, 3])
def test_estimator_refuses_unknown_algorithm(algorithm):
    with pytest.raises(ValueError, match="algorithm must be one of 'auto', 'kd_tree', 'brute'"):
        GraphClustering(k=2, algorithm=algorithm).fit(X10, [0] + [-1] * 8 + [1])


# ---- approximate neighbours --------------------------------------------------------------------------------


def embedding_mixture(n, d, seed=0, classes=20):
    """Unit-normalised Gaussian mixture: what text or image embeddings look like to a search."""
    rng = np.random.default_rng(seed)
    truth = rng.integers(0, classes, n)
    X = rng.normal(size=(classes, d))[truth] + rng.normal(size=(n, d))
    return np.ascontiguousarray(X / np.linalg.norm(X, axis=1, keepdims=True)), truth


@pytest.mark.parametrize("n, d, k", [(4000, 128, 10), (3000, 384, 15), (2000, 8, 5)])
def test_approximate_neighbours_recall_and_exact_rows(n, d, k):
    X, _ = embedding_mixture(n, d)
    exact_indices, exact_distances = nb.kneighbors(X, k, "brute", 2)
    indices, distances = nb.approximate_kneighbors(X, k, 2, 7)
    recall = np.mean([len(set(a) & set(b)) / k for a, b in zip(indices.tolist(), exact_indices.tolist())])
    assert recall >= 0.95, recall
    # A row whose neighbours were all found is the exact row, ranking and distances included.
    found = np.array([set(a) == set(b) for a, b in zip(indices.tolist(), exact_indices.tolist())])
    np.testing.assert_array_equal(indices[found], exact_indices[found])
    np.testing.assert_array_equal(distances[found], exact_distances[found])
    # Every row: k distinct other rows, nearest first, with their exact distances.
    assert (np.diff(distances, axis=1) >= 0).all()
    assert all(len(set(row)) == k and i not in row for i, row in enumerate(indices.tolist()))
    rows = np.repeat(np.arange(n), k)
    np.testing.assert_allclose(distances.ravel(), np.linalg.norm(X[rows] - X[indices.ravel()], axis=1), rtol=1e-6)


def test_approximate_neighbours_repeat_for_a_seed_whatever_the_threads():
    X, _ = embedding_mixture(3000, 64, seed=1)
    first = nb.approximate_kneighbors(X, 10, 1, 3)
    for threads in (2, 3):
        again = nb.approximate_kneighbors(X, 10, threads, 3)
        np.testing.assert_array_equal(again[0], first[0])
        np.testing.assert_array_equal(again[1], first[1])


@pytest.mark.parametrize(
    "call, exception, message",
    [
        (lambda X: nb.approximate_kneighbors(X, 0), ValueError, "k must be at least 1 and below"),
        (lambda X: nb.approximate_kneighbors(X, 30), ValueError, "k must be at least 1 and below"),
        (lambda X: nb.approximate_kneighbors(X, 3, 0), ValueError, "n_threads must be at least 1"),
        (lambda X: nb.approximate_kneighbors(X, 3, 1, -2), ValueError, "random_state must be a non-negative"),
        (lambda X: nb.approximate_kneighbors(np.where(X > 1, np.nan, X), 3), ValueError, "finite values only"),
        (lambda X: nb.approximate_kneighbors(X, 3, progress=5), TypeError, "progress must be None or a callable"),
        (lambda X: nb.approximate_kneighbors(X, 3, list_size=-1), ValueError, "list_size must be 0"),
    ],
    ids=["k-zero", "k-too-large", "threads", "seed", "nan", "progress", "list-size"],
)
def test_approximate_neighbours_errors(call, exception, message):
    X = np.random.default_rng(0).normal(size=(30, 4))
    with pytest.raises(exception, match=message):
        call(X)


@pytest.mark.parametrize("dtype", ["float64", "float32"])
def test_ctrl_c_stops_the_approximate_search(dtype):
    setup = f"""
        import numpy as np
        from sorvane.algorithms.src.scale.binaries import neighbours
        X = np.random.default_rng(0).normal(size=(300000, 64)).astype("{dtype}")
    """
    assert_interrupted(setup, "neighbours.approximate_kneighbors(X, 10, 2)")


@pytest.mark.parametrize("dims", [12, 47, 48, 200])  # both sides of the switch to pairs of row blocks
def test_brute_force_neighbours_of_float32_rows_are_those_of_the_same_float64_values(dims):
    X, _ = embedding_mixture(1500, dims, seed=dims)
    X = X.astype(np.float32)
    for start, stop in ((0, None), (100, 700)):
        single = nb.kneighbors(X, 10, "brute", 2, start, stop)
        double = nb.kneighbors(X.astype(np.float64), 10, "brute", 2, start, stop)
        np.testing.assert_array_equal(single[0], double[0])
        np.testing.assert_array_equal(single[1], double[1])
    with pytest.raises(ValueError, match="'kd_tree' takes float64 rows only"):
        nb.kneighbors(X, 10, "kd_tree", 2)


def test_approximate_neighbours_of_float32_rows_are_those_of_the_same_float64_values():
    X, _ = embedding_mixture(3000, 96, seed=4)
    X = X.astype(np.float32)
    single = nb.approximate_kneighbors(X, 10, 2, 5)
    double = nb.approximate_kneighbors(X.astype(np.float64), 10, 2, 5)
    np.testing.assert_array_equal(single[0], double[0])
    np.testing.assert_array_equal(single[1], double[1])


@pytest.mark.parametrize("estimator, algorithm", [
    (GraphClustering, "approximate"), (PoissonClustering, "approximate"), (TreeCutClustering, "approximate"),
    (GraphClustering, "auto"), (PoissonClustering, "brute"),  # the exact brute force, "auto" at 384 features
])
def test_fit_of_float32_samples_is_that_of_float64_and_makes_no_float64_copy(estimator, algorithm):
    import tracemalloc

    X, truth = embedding_mixture(3000, 384, seed=6)  # many features: X outweighs what grows with the samples
    X = X.astype(np.float32)
    y = np.full(len(X), -1)
    labeled = np.random.default_rng(6).choice(len(X), 90, replace=False)
    y[labeled] = truth[labeled]
    tracemalloc.start()
    try:
        single = estimator(algorithm=algorithm, random_state=0).fit(X, y)
        peak = tracemalloc.get_traced_memory()[1]
    finally:
        tracemalloc.stop()
    assert peak < X.size * 8, f"{peak} bytes traced: as much as a float64 copy of X"
    double = estimator(algorithm=algorithm, random_state=0).fit(X.astype(np.float64), y)
    np.testing.assert_array_equal(single.labels_, double.labels_)
    np.testing.assert_array_equal(single.label_distributions_, double.label_distributions_)
    np.testing.assert_array_equal(single.predict(X[:50]), double.predict(X[:50]))


def test_estimator_approximate_labels_agree_with_the_exact_path():
    X, truth = embedding_mixture(5000, 128, seed=2)
    y = np.full(len(X), -1)
    labeled = np.random.default_rng(2).choice(len(X), 100, replace=False)
    y[labeled] = truth[labeled]
    exact = GraphClustering().fit(X, y).labels_
    approximate = GraphClustering(algorithm="approximate", random_state=0).fit(X, y)
    assert np.mean(approximate.labels_ == exact) >= 0.99
    again = GraphClustering(algorithm="approximate", random_state=0, n_jobs=1).fit(X, y)
    np.testing.assert_array_equal(again.labels_, approximate.labels_)


# The kernels' narrower instruction-set versions (picked on processors without AVX-512 or AVX2)
# run here through SORVANE_CPU_FEATURES, in a child process since it is read once per process:
# brute force as the k-d tree finds the neighbours, the screened spanning tree (its last pass on
# int8 products) as Prim's, and the approximate lists as the widest version makes them.
NARROWER_KERNELS_CHILD = """
import hashlib, sys
import numpy as np
from sorvane.algorithms.src.scale.binaries import neighbours as nb, tree_stages
from sorvane.algorithms.src.treleck.binaries import treleck_mst

rng = np.random.default_rng(3)
for n, d in ((1500, 20), (1500, 48), (1200, 384)):
    # 60 tight groups: the neighbour lists stay inside them, the edges between them come from the
    # spanning tree's last pass
    X = rng.normal(size=(60, d))[rng.integers(0, 60, n)] * 3 + rng.normal(size=(n, d))
    assert all(np.array_equal(a, b) for a, b in zip(nb.kneighbors(X, 10, "brute", 2), nb.kneighbors(X, 10, "kd_tree", 2))), d
    tail, head, weight = tree_stages.spanning_tree(X, "euclidean", 2, None, "screened")
    connections, weights = treleck_mst.prim_mst(X, "euclidean")
    prim = {(min(u, v), max(u, v)) for u, ends in enumerate(connections.to_numpy_all()) for v in ends.tolist()}
    assert {(min(a, b), max(a, b)) for a, b in zip(tail.tolist(), head.tolist())} == prim, d
X = rng.normal(size=(3000, 96))
indices, distances = nb.approximate_kneighbors(X, 10, 2, 5)
print(hashlib.sha256(indices.tobytes() + distances.tobytes()).hexdigest())
"""


@pytest.mark.parametrize("features", ["portable", "avx2"])
def test_narrower_kernel_versions_give_the_same_neighbours_and_trees(features):
    import os
    import subprocess
    import sys
    from pathlib import Path

    import sorvane

    home = Path(sorvane.__file__).parent.parent  # beside the package under test, installed or in the source tree
    widest = subprocess.run([sys.executable, "-c", NARROWER_KERNELS_CHILD], capture_output=True, text=True,
                            timeout=600, cwd=home)
    narrower = subprocess.run([sys.executable, "-c", NARROWER_KERNELS_CHILD], capture_output=True, text=True,
                              timeout=600, cwd=home, env={**os.environ, "SORVANE_CPU_FEATURES": features})
    assert widest.returncode == 0, widest.stderr
    assert narrower.returncode == 0, narrower.stderr
    assert narrower.stdout == widest.stdout  # the approximate lists
