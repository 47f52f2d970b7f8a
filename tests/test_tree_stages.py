"""tree_stages and the scalable tree-cut path: the tree, its labelling, and identity with the dense path."""

import itertools
import zlib

import numpy as np
import pytest
from scipy.spatial.distance import pdist, squareform

from interrupts import assert_interrupted
from sorvane import TreeCutClustering
from sorvane.algorithms.src.scale.binaries import tree_stages
from sorvane.algorithms.src.treleck.binaries import treleck_core, treleck_mst


def prim_edges(X, metric="euclidean"):
    """The tree of the dense path's prim_mst as {(low, high): float32 weight}."""
    connections, weights = treleck_mst.prim_mst(X, metric)
    edges = {}
    for u, (ends, ws) in enumerate(zip(connections.to_numpy_all(), weights.to_numpy_all())):
        for v, w in zip(ends.tolist(), ws.tolist()):
            edges[(min(u, v), max(u, v))] = w
    return edges


def edge_dict(tail, head, weight):
    return {(min(a, b), max(a, b)): float(np.float32(w)) for a, b, w in zip(tail.tolist(), head.tolist(), weight)}


def distinct_tree(condensed, edges):
    """All pairwise distances distinct and the tree's float32 weights distinct: the tree is unique."""
    values = condensed
    weights = np.array(list(edges.values()), dtype=np.float32)
    return np.unique(values).size == values.size and np.unique(weights).size == weights.size


# ---- the spanning tree ---------------------------------------------------------------------------------


@pytest.mark.parametrize("metric", ["euclidean", "sqeuclidean", "cityblock", "chebyshev", "canberra", "braycurtis"])
@pytest.mark.parametrize("method", ["prim", "auto"])
def test_tree_is_prims_with_the_distances_of_pdist(metric, method):
    rng = np.random.default_rng(3)
    for trial in range(12):
        n, dim = int(rng.integers(2, 160)), int(rng.integers(1, 6))
        X = rng.normal(size=(n, dim)) * rng.uniform(0.1, 10, size=dim)
        tail, head, weight = tree_stages.spanning_tree(X, metric, 2, None, method)
        D = squareform(pdist(X, metric))
        np.testing.assert_array_equal(weight, D[tail, head])  # bit for bit
        assert edge_dict(tail, head, weight) == prim_edges(X, metric), (trial, n, dim)


@pytest.mark.parametrize("dim", [1, 2, 3, 8, 16])
def test_boruvka_equals_prim_on_clustered_and_uniform_data(dim):
    rng = np.random.default_rng(dim)
    for clustered in (False, True):
        n = 400
        X = rng.uniform(-1, 1, size=(n, dim))
        if clustered:
            X = rng.normal(size=(5, dim))[rng.integers(0, 5, n)] * 20 + X
        tail, head, weight = tree_stages.spanning_tree(X, "euclidean", 2, None, "boruvka")
        assert edge_dict(tail, head, weight) == prim_edges(X)


# "many-blobs": thousands of samples, so that Borůvka rounds run before the few components left are
# joined by their lightest edges.
@pytest.mark.parametrize("kind", ["normal", "blobs", "unit-sphere", "scaled-features", "many-blobs"])
def test_screened_equals_prim_in_many_dimensions(kind):
    rng = np.random.default_rng(zlib.crc32(kind.encode()))
    for trial in range(3 if kind == "many-blobs" else 16):
        n, dim = int(rng.integers(2, 700)), int(rng.choice([5, 9, 17, 40, 128, 384, 500]))
        if kind == "many-blobs":
            n, dim = int(rng.integers(1500, 3000)), int(rng.choice([48, 200]))
        X = rng.normal(size=(n, dim))
        if kind == "many-blobs":
            X = rng.normal(size=(40, dim))[rng.integers(0, 40, n)] * 1.5 + X
        elif kind == "blobs":
            X += rng.normal(size=(6, dim))[rng.integers(0, 6, n)] * 3
        elif kind == "unit-sphere":
            X = rng.normal(size=(20, dim))[rng.integers(0, 20, n)] + X * 0.5
            X /= np.linalg.norm(X, axis=1, keepdims=True)
        elif kind == "scaled-features":
            X = X * rng.uniform(1e-3, 1e3, size=dim) + 1e4  # far from the origin, features of very different scales
        tail, head, weight = tree_stages.spanning_tree(X, "euclidean", 2, None, "screened")
        np.testing.assert_array_equal(weight, squareform(pdist(X))[tail, head])  # bit for bit
        assert edge_dict(tail, head, weight) == prim_edges(X), (trial, n, dim)


# Around the 48-feature switch, where the last components are joined by one pass over int8 rows:
# one dominant feature (the others round to few levels), offsets far from the origin, rows nearly
# equal (rounding error of the size of their distances), and sizes past 512 so that rounds run first.
@pytest.mark.parametrize("dim", [46, 47, 48, 49, 64])
def test_screened_equals_prim_around_the_switch(dim):
    rng = np.random.default_rng(dim)
    for trial in range(10):
        n = int(rng.choice([40, 300, 900]))
        X = rng.normal(size=(n, dim))
        if trial % 5 == 1:
            X[:, 0] *= 1e4
        elif trial % 5 == 2:
            X = X * rng.uniform(1e-3, 1e3, size=dim) + 1e5
        elif trial % 5 == 3:
            X = rng.normal(size=(n // 20, dim))[rng.integers(0, n // 20, n)] + X * 1e-6
        elif trial % 5 == 4:
            X += rng.normal(size=(8, dim))[rng.integers(0, 8, n)] * 4
        tail, head, weight = tree_stages.spanning_tree(X, "euclidean", 2, None, "screened")
        np.testing.assert_array_equal(weight, squareform(pdist(X))[tail, head])
        assert edge_dict(tail, head, weight) == prim_edges(X), (trial, n)


@pytest.mark.parametrize(
    "X",
    [
        np.array([[x, y] for x in range(7) for y in range(6)], dtype=float),  # a grid: ties everywhere
        np.repeat(np.arange(5.0), 9)[:, None],  # duplicates: zero-weight edges
        np.zeros((6, 3)),
        # 20 copies of each of 30 rows in 64 features: lists of copies at distance 0, then the last pass
        np.repeat(np.random.default_rng(0).normal(size=(30, 64)), 20, axis=0),
    ],
    ids=["grid", "duplicates", "one-point-repeated", "copies-in-64-features"],
)
@pytest.mark.parametrize("method", ["boruvka", "screened", "prim"])
def test_ties_still_give_a_minimum_spanning_tree(X, method):
    tail, head, weight = tree_stages.spanning_tree(X, "euclidean", 2, None, method)
    n = X.shape[0]
    assert tail.size == n - 1
    # a spanning tree: n - 1 edges joining everything
    parent = list(range(n))

    def find(x):
        while parent[x] != x:
            x = parent[x]
        return x

    for a, b in zip(tail.tolist(), head.tolist()):
        assert find(a) != find(b), "cycle"
        parent[find(a)] = find(b)
    assert sum(prim_edges(X).values()) == pytest.approx(weight.sum())


@pytest.mark.parametrize("n", [0, 1])
def test_no_edges_for_fewer_than_two_rows(n):
    for method in ("boruvka", "screened", "prim"):
        tail, head, weight = tree_stages.spanning_tree(np.zeros((n, 2)), "euclidean", 1, None, method)
        assert tail.size == head.size == weight.size == 0
        assert (tail.dtype, head.dtype, weight.dtype) == (np.int64, np.int64, np.float64)


def test_threads_do_not_change_the_tree():
    X = np.random.default_rng(5).normal(size=(3000, 20))  # enough work per row to use threads
    results = [tree_stages.spanning_tree(X, "cityblock", threads, None, "prim") for threads in (1, 2, 3)]
    results += [tree_stages.spanning_tree(np.ascontiguousarray(X[:, :3]), "euclidean", threads) for threads in (1, 3)]
    results += [tree_stages.spanning_tree(X, "euclidean", threads, None, "screened") for threads in (1, 3)]
    for a, b in ((results[0], results[1]), (results[0], results[2]), (results[3], results[4]), (results[5], results[6])):
        for x, y in zip(a, b):
            np.testing.assert_array_equal(x, y)


def test_rows_from_a_callable():
    X = np.random.default_rng(2).normal(size=(50, 3))
    D = squareform(pdist(X, "cosine"))
    tail, head, weight = tree_stages.spanning_tree(X, lambda u: D[u], 1)
    assert edge_dict(tail, head, weight) == prim_edges(X, "cosine")


@pytest.mark.parametrize(
    "call, exception, message",
    [
        (lambda X: tree_stages.spanning_tree(X, "cosine"), ValueError, "metric 'cosine' is not computed here"),
        (lambda X: tree_stages.spanning_tree(X, "cityblock", 1, None, "boruvka"), ValueError, "needs the euclidean"),
        (lambda X: tree_stages.spanning_tree(X, "cityblock", 1, None, "screened"), ValueError, "'screened' needs the"),
        (lambda X: tree_stages.spanning_tree(X, lambda u: X[0], 1, None, "screened"), ValueError, "'screened' needs the"),
        (lambda X: tree_stages.spanning_tree(np.where(X > 1, np.inf, X), method="screened"), ValueError, "finite"),
        (lambda X: tree_stages.spanning_tree(X, method="fast"), ValueError, "method must be"),
        (lambda X: tree_stages.spanning_tree(X, n_threads=0), ValueError, "n_threads must be at least 1"),
        (lambda X: tree_stages.spanning_tree(np.asfortranarray(X)), ValueError, "C contiguous"),
        (lambda X: tree_stages.spanning_tree(X, lambda u: np.zeros(3)), ValueError, "one distance per sample"),
        (lambda X: tree_stages.spanning_tree(X, lambda u: 1 / 0), ZeroDivisionError, "division"),
        (lambda X: tree_stages.spanning_tree(X, lambda u: np.full(X.shape[0], np.nan)), ValueError, "NaN"),
        (lambda X: tree_stages.spanning_tree(np.where(X > 1, np.nan, X)), ValueError, "finite"),
    ],
    ids=["unknown-metric", "boruvka-metric", "screened-metric", "screened-callable", "screened-inf", "method", "threads", "fortran", "short-row", "row-raises", "nan-row",
         "nan-data"],
)
def test_spanning_tree_errors(call, exception, message):
    X = np.random.default_rng(0).normal(size=(20, 3))
    with pytest.raises(exception, match=message):
        call(X)


# ---- the labelling -------------------------------------------------------------------------------------


def all_trees(n):
    """Every labeled tree on n vertices (from its Prüfer sequence), as a list of edges."""
    if n == 1:
        yield []
        return
    for code in itertools.product(range(n), repeat=n - 2):
        degree = [1] * n
        for x in code:
            degree[x] += 1
        edges = []
        for x in code:
            leaf = degree.index(1)
            edges.append((leaf, x))
            degree[leaf] -= 1
            degree[x] -= 1
        u, v = (i for i in range(n) if degree[i] == 1)
        edges.append((u, v))
        yield edges


def clusterize_labels(n, edges, weights, labels):
    connections = treleck_core.GraphWrapper(n, 0, n)
    weight_lists = treleck_core.GraphWrapper(n, 1, n)
    for (a, b), w in zip(edges, weights):
        connections.append(a, b)
        connections.append(b, a)
        weight_lists.append(a, w)
        weight_lists.append(b, w)
    return treleck_core.clusterize(connections, weight_lists, np.asarray(labels, dtype=np.int8))[2]


def union_find(edges, weights, labels, dtype=np.int64):
    edges = np.asarray(edges, dtype=np.int64).reshape(-1, 2)
    return tree_stages.label_tree(edges[:, 0].copy(), edges[:, 1].copy(), np.asarray(weights, dtype=np.float32),
                                  np.asarray(labels, dtype=dtype))


@pytest.mark.parametrize("n", [1, 2, 3, 4, 5])
def test_labelling_equals_clusterize_on_every_small_tree(n):
    """Every tree and every labelling (up to three classes; two for five vertices); every order of
    the weights up to four vertices, one random order per tree and labelling for five."""
    rng = np.random.default_rng(n)
    classes = range(-1, 3) if n <= 4 else range(-1, 2)
    orders = list(itertools.permutations(range(1, n)))
    for edges in all_trees(n):
        for labels in itertools.product(classes, repeat=n):
            for weights in orders if n <= 4 else [orders[rng.integers(len(orders))]]:
                expected = clusterize_labels(n, edges, weights, labels)
                got = union_find(edges, weights, labels)
                assert got.tolist() == expected.tolist(), (edges, weights, labels)


def test_labelling_equals_clusterize_on_random_large_trees():
    rng = np.random.default_rng(11)
    for trial in range(40):
        n = int(rng.integers(50, 600))
        parent = [int(rng.integers(0, v)) for v in range(1, n)]  # random recursive tree
        edges = list(zip(range(1, n), parent))
        order = rng.permutation(n - 1)
        edges = [edges[i] for i in order]
        weights = rng.permutation(n - 1) + 1.0
        labels = np.full(n, -1)
        labeled = rng.choice(n, size=int(rng.integers(0, n // 4 + 1)), replace=False)
        labels[labeled] = rng.integers(0, int(rng.integers(1, 8)), size=labeled.size)
        expected = clusterize_labels(n, edges, weights, labels)
        for dtype in (np.int32, np.int64):
            got = union_find(edges, weights, labels, dtype)
            assert got.dtype == dtype
            assert got.tolist() == expected.tolist(), trial


def test_labelling_takes_labels_beyond_int8():
    # a chain 0 - 1 - 2 - 3 with classes 300 and 2**40 at its ends; the heaviest edge in between is cut
    got = union_find([(0, 1), (1, 2), (2, 3)], [1.0, 5.0, 2.0], [300, -1, -1, 2**40])
    assert got.tolist() == [300, 300, 2**40, 2**40]


@pytest.mark.parametrize(
    "tail, head, weight, labels, exception, message",
    [
        ([0], [5], [1.0], np.array([0, -1]), IndexError, "outside the labels"),
        ([0, 1], [1], [1.0], np.array([0, -1]), ValueError, "different lengths"),
        ([0], [1], [1.0], np.array([0, -1], dtype=np.int8), TypeError, "int32 or int64"),
        ([0], [1], [1.0], [0, -1], TypeError, "int32 or int64"),
    ],
    ids=["vertex-out-of-range", "lengths", "int8-labels", "list-labels"],
)
def test_label_tree_errors(tail, head, weight, labels, exception, message):
    with pytest.raises(exception, match=message):
        tree_stages.label_tree(np.array(tail, dtype=np.int64), np.array(head, dtype=np.int64),
                               np.array(weight, dtype=np.float32), labels)


# ---- the estimator: both paths give the same labels ------------------------------------------------------------


def data_set(rng, n, dim, clustered):
    if not clustered:
        return rng.uniform(0, 1, size=(n, dim))
    centers = rng.uniform(0, 10, size=(int(rng.integers(2, 8)), dim))
    return centers[rng.integers(0, len(centers), n)] + rng.normal(scale=0.4, size=(n, dim))


def partial_labels(rng, n, n_classes, share):
    labels = np.full(n, -1)
    count = max(n_classes, int(share * n))
    chosen = rng.choice(n, size=min(n, count), replace=False)
    labels[chosen] = np.arange(chosen.size) % n_classes  # every class present
    return labels


@pytest.mark.parametrize(
    "metric",
    ["euclidean", "minkowski", "sqeuclidean", "cityblock", "chebyshev", "canberra", "braycurtis", "cosine",
     "correlation", "seuclidean", "mahalanobis"],
)
def test_dense_and_scalable_paths_give_the_same_labels(metric):
    rng = np.random.default_rng(zlib.crc32(metric.encode()))
    compared = 0
    for trial in range(40):
        if compared == 12:
            break
        n = int(rng.integers(30, 220))
        dim = int(rng.integers(2, 7))
        X = data_set(rng, n, dim, clustered=trial % 2 == 0)
        n_classes = [1, 2, 3, 7, 30, 100][trial % 6]
        y = partial_labels(rng, n, n_classes, share=[0.02, 0.3, 0.9][trial % 3])
        if not distinct_tree(pdist(X, metric), prim_edges(X, metric)):
            continue
        dense = TreeCutClustering(metric=metric, algorithm="dense").fit(X, y)
        scalable = TreeCutClustering(metric=metric, algorithm="scalable", n_jobs=2).fit(X, y)
        assert (dense.algorithm_, scalable.algorithm_) == ("dense", "scalable")
        np.testing.assert_array_equal(scalable.labels_, dense.labels_, err_msg=f"trial {trial}")
        compared += 1
    assert compared == 12


def test_two_hundred_classes_are_accepted():
    rng = np.random.default_rng(1)
    X = rng.normal(size=(1000, 3))
    y = np.full(1000, -1)
    y[:200] = np.arange(200)
    model = TreeCutClustering().fit(X, y)
    assert model.algorithm_ == "scalable"
    assert model.classes_.size == 200
    np.testing.assert_array_equal(model.labels_[:200], np.arange(200))
    assert set(model.labels_.tolist()) == set(range(200))


@pytest.mark.parametrize(
    "n, classes, algorithm, expected",
    [(300, 3, "auto", "dense"), (300, 128, "auto", "scalable"), (300, 3, "scalable", "scalable")],
)
def test_auto_picks_the_dense_path_only_for_small_problems(n, classes, algorithm, expected):
    rng = np.random.default_rng(0)
    y = np.full(n, -1)
    y[:classes] = np.arange(classes)
    model = TreeCutClustering(algorithm=algorithm).fit(rng.normal(size=(n, 2)), y)
    assert model.algorithm_ == expected


def test_auto_takes_the_scalable_path_where_the_dense_one_does_not_fit(monkeypatch):
    from sorvane import _tree_cut

    monkeypatch.setattr(_tree_cut, "available_memory", lambda: 2**20)
    X = np.random.default_rng(0).normal(size=(300, 2))
    y = np.full(300, -1)
    y[:2] = [0, 1]
    assert TreeCutClustering().fit(X, y).algorithm_ == "scalable"


# ---- Ctrl-C ---------------------------------------------------------------------------------------------


PRIM_MST_SETUP = """
import numpy as np
from scipy.spatial.distance import pdist, squareform
from sorvane.algorithms.src.treleck.binaries import treleck_mst
X = np.random.default_rng(0).normal(size=(7000, 2))
condensed = pdist(X)
square = squareform(condensed)
square[0, -1] = square[-1, 0] = np.nan  # its loop through a heap: the longest
treleck_mst.pdist = lambda X, metric=None: condensed  # the loop alone, without the matrix's making
treleck_mst.squareform = lambda distances: square
"""

SCALE_SETUP = """
import numpy as np
from sorvane.algorithms.src.scale.binaries import tree_stages
X = np.random.default_rng(0).normal(size=({n}, {dim}))
"""


@pytest.mark.parametrize(
    "setup, call",
    [
        (PRIM_MST_SETUP, "treleck_mst.prim_mst(X)"),
        (SCALE_SETUP.format(n=60000, dim=30), "tree_stages.spanning_tree(X, 'cityblock', 2, None, 'prim')"),
        (SCALE_SETUP.format(n=2000000, dim=3), "tree_stages.spanning_tree(X, 'euclidean', 2)"),
        (SCALE_SETUP.format(n=200000, dim=48), "tree_stages.spanning_tree(X, 'euclidean', 2)"),
    ],
    ids=["prim_mst", "prim-on-demand", "boruvka", "screened"],
)
def test_ctrl_c_stops_the_tree(setup, call):
    assert_interrupted(setup, call)


def test_verbose_names_the_scalable_stages(capsys):
    X = np.random.default_rng(0).normal(size=(300, 2))
    y = np.full(300, -1)
    y[:2] = [0, 1]
    model = TreeCutClustering(algorithm="scalable", verbose=True).fit(X, y)
    lines = capsys.readouterr().out.splitlines()
    assert [line.split("] ")[1].rsplit(":", 1)[0] for line in lines] == ["spanning_tree", "label_tree"]
    assert set(model.stage_times_) == {"spanning_tree", "label_tree", "total"}
