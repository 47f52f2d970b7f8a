"""graph_stages: informative edges by blocks of labeled samples and propagation with votes, on all cores."""

import numpy as np
import pytest

from graph_references import numpy_informative_edges
from interrupts import assert_interrupted
from sorvane.algorithms.src.scale.binaries import graph_stages as gs
from sorvane.algorithms.src.scale.binaries import neighbours as nb
from sorvane.algorithms.src.velmar.binaries import nearmesh, velmar_lp
from sorvane.input_data import AlgorithmInput


def lists(graph):
    return [a.tolist() for a in graph.to_numpy_all()]


def compressed(connections, weights):
    """A GraphWrapper pair as the compressed rows of neighbours.mutual_graph."""
    c, w = connections.to_numpy_all(), weights.to_numpy_all()
    indptr = np.zeros(len(c) + 1, np.int64)
    indptr[1:] = np.cumsum([len(a) for a in c])
    return indptr, np.concatenate(c + [np.empty(0, np.int64)]), np.concatenate(w + [np.empty(0, np.float32)])


def random_case(seed, n, dim, k, labeled, grid=False):
    """Samples (on a small grid: duplicates and distance ties), labeled rows, the mutual graph."""
    rng = np.random.default_rng(seed)
    X = rng.integers(0, 4, (n, dim)).astype(np.float64) if grid else rng.standard_normal((n, dim))
    rows = np.sort(rng.choice(n, labeled, replace=False))
    indices, distances = nb.kneighbors(X, k)
    return X, rows, nb.mutual_graph(indices, distances)


CASES = [
    # seed, n, dim, k, labeled, grid
    (1, 300, 3, 10, 3, False),
    (2, 400, 2, 40, 250, False),
    (3, 350, 5, 1, 120, False),
    (4, 300, 2, 7, 300, True),
    (5, 200, 3, 25, 0, True),
    (6, 500, 8, 15, 60, True),
]


@pytest.mark.parametrize("seed, n, dim, k, labeled, grid", CASES)
def test_informative_edges_match_the_whole_matrix_rule_for_any_blocks_and_threads(seed, n, dim, k, labeled, grid):
    X, rows, graph = random_case(seed, n, dim, k, labeled, grid)
    exp_c, exp_w = numpy_informative_edges(X, X[rows], *split(graph))
    for block_width, threads in [(None, 1), (1, 2), (7, 3), (64, 2)]:
        out_c, out_w = gs.informative_edges(X, X[rows], *graph, k, threads, block_width)
        assert (lists(out_c), lists(out_w)) == (exp_c, exp_w), (block_width, threads)
        assert all(out_c.contains(v, i) for i, row in enumerate(exp_c) for v in row)


def split(graph):
    """(connections, weights, n) lists of compressed rows, for the reference."""
    indptr, neighbours, weights = graph
    n = len(indptr) - 1
    return ([neighbours[indptr[i]:indptr[i + 1]] for i in range(n)],
            [weights[indptr[i]:indptr[i + 1]] for i in range(n)], n)


@pytest.mark.parametrize("dtype", [np.float32, np.float64])
def test_same_pair_as_nearmesh_informative_edges(dtype):
    rng = np.random.default_rng(7)
    X = rng.standard_normal((400, 3))
    y = np.full(400, -1)
    y[rng.choice(400, 70, replace=False)] = 1
    data = AlgorithmInput(X, y, dtype=dtype)
    connections, weights, _, _ = nearmesh.mutual_knn(X, 9)
    expected = nearmesh.informative_edges(data, 9, connections, weights)
    samples = data.data.astype(np.float64)
    got = gs.informative_edges(samples, samples[data.labeled_indices], *compressed(connections, weights), 9, 2)
    assert [type(g) for g in got] == [nearmesh.GraphWrapper] * 2
    assert [lists(g) for g in got] == [lists(g) for g in expected]


def clustered_case(rng, kind):
    """Random samples of one kind, a random share labeled, and their mutual graph."""
    n, dim = int(rng.integers(30, 500)), int(rng.integers(1, 7))
    if kind == "grid":  # duplicates and equal sums
        X = rng.integers(0, 3, (n, dim)).astype(np.float64)
    elif kind == "rounded":
        X = np.round(rng.standard_normal((n, dim)), 1)
    elif kind == "far clusters":  # a wide range of scales, as the tree's bounds meet it
        X = rng.standard_normal((n, dim)) * 10.0 ** rng.uniform(-4, 4) + rng.integers(0, 5, (n, 1)) * 1e3
    else:
        X = rng.standard_normal((n, dim))
    k = int(rng.integers(1, min(n - 1, 66)))  # past 64 neighbours the tree does not apply
    rows = rng.choice(n, int(rng.integers(1, n)), replace=False)
    return X, rows, nb.mutual_graph(*nb.kneighbors(X, k))


@pytest.mark.parametrize("seed, kind", [(31, "normal"), (32, "grid"), (33, "rounded"), (34, "far clusters")])
def test_picks_through_the_labeled_tree_are_the_exhaustive_picks(seed, kind):
    rng = np.random.default_rng(seed)
    for _ in range(25):
        X, rows, graph = clustered_case(rng, kind)
        exhaustive = gs.informative_picks(X, X[rows], *graph, block_width=64)
        assert np.array_equal(gs.informative_picks(X, X[rows], *graph, n_threads=2), exhaustive)


@pytest.mark.parametrize("kind, block_width", [("normal", None), ("far clusters", None), ("grid", 64), ("nan", 64)])
def test_float32_samples_pick_as_float64_samples_of_the_same_values(kind, block_width):
    # Read as doubles, with no float64 copy: through the labeled tree (None) and block by block.
    rng = np.random.default_rng(41)
    for _ in range(10):
        X, rows, graph = clustered_case(rng, "normal" if kind == "nan" else kind)
        X = X.astype(np.float32)
        if kind == "nan":
            X[0, 0] = np.nan
        single = gs.informative_picks(X, X[rows].astype(np.float64), *graph, n_threads=2, block_width=block_width)
        double = X.astype(np.float64)
        assert np.array_equal(single, gs.informative_picks(double, double[rows], *graph, block_width=block_width))


def test_picks_with_non_finite_values_and_at_a_size_that_probes_the_tree():
    # A NaN sample and an infinite weight: no tree, the exhaustive rule (never a NaN or inf sum).
    X, rows, (indptr, neighbours, weights) = random_case(21, 300, 3, 8, 40)
    X[5, 1] = np.nan
    weights[3] = np.inf
    reference = numpy_informative_edges(X, X[rows], *split((indptr, neighbours, weights)))
    assert [lists(g) for g in gs.informative_edges(X, X[rows], indptr, neighbours, weights, 8)] == list(reference)
    # Enough vertices for the probe that decides between the tree and the exhaustive selection.
    X, rows, graph = random_case(22, 6000, 2, 10, 1500)
    assert np.array_equal(gs.informative_picks(X, X[rows], *graph, n_threads=2),
                          gs.informative_picks(X, X[rows], *graph, block_width=512))


def test_picks_of_blocks_merge_to_the_picks_of_all():
    # What a distributed run does: labeled samples split into blocks, picked anywhere, merged.
    X, rows, graph = random_case(11, 600, 3, 12, 90)
    whole = gs.informative_edges(X, X[rows], *graph, 12)
    blocks = np.array_split(np.random.default_rng(0).permutation(rows), 4)
    picks = [gs.informative_picks(X, X[block], *graph, n_threads=2) for block in blocks]
    assert all(p.dtype == np.uint8 and p.shape == graph[1].shape for p in picks)
    merged = gs.informative_merge(picks, *graph, 12)
    assert [lists(g) for g in merged] == [lists(g) for g in whole]
    combined = np.bitwise_or.reduce(picks)
    assert [lists(g) for g in gs.informative_merge(combined, *graph, 12)] == [lists(g) for g in whole]


@pytest.mark.parametrize("block_width", [None, 16])
def test_picks_of_blocks_of_vertices_or_to_the_picks_of_all(block_width):
    X, rows, graph = random_case(12, 700, 3, 9, 120)
    indptr, neighbours = graph[0], graph[1]
    order = gs.visiting_order(indptr, neighbours)
    assert sorted(order.tolist()) == list(range(700))
    whole = gs.informative_picks(X, X[rows], *graph, block_width=block_width)
    parts = []
    for block in [order[:0], order[:250], order[250:251], order[251:][::-1].copy()]:
        part = gs.informative_picks(X, X[rows], *graph, block_width=block_width, vertices=block)
        listed = np.zeros(len(part), bool)
        for v in block:
            listed[indptr[v]:indptr[v + 1]] = True
        assert not part[~listed].any()
        parts.append(part)
    assert np.array_equal(np.bitwise_or.reduce(parts), whole)
    for vertices, error, message in [(np.array([3, -1]), IndexError, "vertex -1 is not one of the 700"),
                                     (np.array([700]), IndexError, "vertex 700 is not one"),
                                     (np.array([5, 2, 5]), ValueError, "vertex 5 is listed twice")]:
        with pytest.raises(error, match=message):
            gs.informative_picks(X, X[rows], *graph, vertices=vertices)


def test_samples_beyond_the_vertices_and_vertices_beyond_the_samples():
    # 3 vertices over 4 sample rows, then 4 vertices over 3 rows (vertex 3 has a list but no row).
    X = np.array([[0.0], [1.0], [3.0], [10.0]])
    indptr, neighbours, weights = np.array([0, 1, 3, 4]), np.array([1, 0, 2, 1]), np.ones(4, np.float32)
    out_c, _ = gs.informative_edges(X, X[[2]], indptr, neighbours, weights, 2)
    assert lists(out_c) == [[1], [0, 2], [1]]
    out_c, _ = gs.informative_edges(X[:3], X[[2]], np.array([0, 1, 2, 2, 3]), np.array([1, 2, 2]),
                                    np.ones(3, np.float32), 2)
    assert lists(out_c) == [[1], [0, 2], [1, 3], [2]]


@pytest.mark.parametrize(
    "change, error, message",
    [
        ({"labeled": np.zeros((2, 2))}, ValueError, "number of columns"),
        ({"samples": np.zeros((5, 1), np.int64)}, ValueError, "Buffer dtype mismatch"),
        ({"indptr": np.array([0, 1, 2, 4, 4, 5])}, ValueError, "end at the number of neighbours"),
        ({"indptr": np.array([0, 2, 1, 3, 4, 4])}, ValueError, "must not decrease"),
        ({"indptr": np.array([], np.int64)}, ValueError, "at least one entry"),
        ({"weights": np.ones(3, np.float32)}, ValueError, "differ in length"),
        ({"neighbours": np.array([1, 0, 5, 4])}, IndexError, "neighbour 5 is not a row"),
        ({"n_threads": 0}, ValueError, "n_threads must be at least 1"),
        ({"block_width": 0}, ValueError, "block_width must be at least 1"),
        ({"progress": 3}, TypeError, "progress must be None or a callable"),
        ({"k": 0}, OverflowError, "Array has reached its maximum size"),
    ],
)
def test_informative_edges_refuse(change, error, message):
    arguments = {"samples": np.arange(5.0)[:, None], "labeled": np.array([[4.0]]), "indptr": np.array([0, 1, 2, 3, 4, 4]),
                 "neighbours": np.array([1, 0, 4, 3]), "weights": np.ones(4, np.float32), "k": 1}
    arguments.update(change)
    with pytest.raises(error, match=message):
        gs.informative_edges(**arguments)


def test_merge_refuses_picks_of_another_graph_and_a_full_list():
    # four leaves around vertex 4
    indptr, neighbours, weights = np.array([0, 1, 2, 3, 4, 4]), np.full(4, 4), np.ones(4, np.float32)
    with pytest.raises(ValueError, match="picks hold 5 flags for 4 neighbours"):
        gs.informative_merge(np.ones(5, np.uint8), indptr, neighbours, weights, 1)
    kept, _ = gs.informative_merge(np.array([1, 1, 1, 0], np.uint8), indptr, neighbours, weights, 1)
    assert lists(kept)[4] == [0, 1, 2]
    with pytest.raises(OverflowError, match="Array has reached its maximum size"):  # a 4th edge, room for 3
        gs.informative_merge(np.ones(4, np.uint8), indptr, neighbours, weights, 1)
    with pytest.raises(IndexError, match="Invalid array index"):
        gs.informative_merge(np.ones(1, np.uint8), np.array([0, 1]), np.array([1]), np.ones(1, np.float32), 1)


# ---- propagation ------------------------------------------------------------------------------------


def graph_pair(n, edges, k=None):
    connections, weights = nearmesh.GraphWrapper(n, 0, k or max(n, 1)), nearmesh.GraphWrapper(n, 1, k or max(n, 1))
    for a, b, w in edges:
        for x, y in ((a, b), (b, a)):
            connections.append(x, y)
            weights.append(x, w)
    return connections, weights


@pytest.mark.parametrize(
    "n, edges, labels, options, expected, sweeps, votes",
    [
        # a chain labeled at one end: one sweep labels it all, a second finds nothing to change
        (3, [(0, 1, 1.0), (1, 2, 1.0)], [5, -1, -1], {}, [5, 5, 5], 2, [[1], [1], [1]]),
        # distances 1 and 0.5 vote 1 and 4; equal votes go to the label met first
        (3, [(2, 0, 1.0), (2, 1, 0.5)], [1, 2, -1], {}, [1, 2, 2], 2, [[1, 0], [0, 1], [0.2, 0.8]]),
        (3, [(2, 0, 1.0), (2, 1, 1.0)], [4, 3, -1], {}, [4, 3, 4], 2, [[0, 1], [1, 0], [0.5, 0.5]]),
        # an unreachable vertex keeps -1 and a row of zeros
        (3, [(0, 1, 2.0)], [0, -1, -1], {}, [0, 0, -1], 2, [[1], [1], [0]]),
        # a weight of 0 votes inf: that label takes the whole vote
        (3, [(2, 0, 0.0), (2, 1, 1.0)], [0, 1, -1], {}, [0, 1, 0], 2, [[1, 0], [0, 1], [1, 0]]),
        # no sweep at all; tolerance -1 runs every sweep
        (2, [(0, 1, 1.0)], [0, -1], {"max_iterations": 0}, [0, -1], 0, [[1], [0]]),
        (2, [(0, 1, 1.0)], [0, -1], {"max_iterations": 7, "tolerance": -1.0}, [0, 0], 7, [[1], [1]]),
        (0, [], [], {}, [], 1, np.zeros((0, 0))),
    ],
)
def test_propagation_cases(n, edges, labels, options, expected, sweeps, votes):
    initial = np.array(labels, np.int32)
    got, got_votes, n_iter = gs.propagate(*graph_pair(n, edges), initial, **options)
    assert got.dtype == np.int32 and got.tolist() == expected
    assert initial.tolist() == labels  # a new array
    assert n_iter == sweeps
    np.testing.assert_allclose(got_votes, np.array(votes, dtype=np.float64).reshape(got_votes.shape))


@pytest.mark.parametrize("seed", range(4))
def test_propagation_labels_as_velmar_lp_with_votes_that_agree(seed):
    rng = np.random.default_rng(seed)
    n = 300
    X = rng.standard_normal((n, 2))
    connections, weights, _, _ = nearmesh.mutual_knn(X, 5)
    labels = np.full(n, -1, np.int32)
    labels[rng.choice(n, 12, replace=False)] = np.resize([2, 7, 9], 12)
    expected = labels.copy()
    velmar_lp.weighted_label_propagation(connections, weights, expected)
    got, votes, n_iter = gs.propagate(connections, weights, labels)
    np.testing.assert_array_equal(got, expected)
    assert votes.shape == (n, 3) and n_iter >= 1
    reached = got != -1
    np.testing.assert_allclose(votes[reached].sum(axis=1), 1.0)
    assert not votes[~reached].any()
    columns = np.searchsorted([2, 7, 9], got[reached])
    assert (votes[reached, columns] == votes[reached].max(axis=1)).all()  # the label holds the largest share


@pytest.mark.parametrize("seed", range(6))
def test_propagation_reads_links_as_if_appended_to_the_lists(seed):
    # A sparse pair with little room and extra edges per vertex (a few vertices with many): the
    # links read after the lists give the labels and votes of wider lists holding them appended.
    rng = np.random.default_rng(seed)
    n = 120
    stored = [(a, b, float(w)) for a, b, w in zip(rng.integers(0, n, 80), rng.integers(0, n, 80), rng.random(80) + 0.1)]
    extra = [(int(a), int(b), np.float32(rng.random() + 0.1)) for a, b in
             zip(np.concatenate([rng.integers(0, n, 60), np.full(40, 3)]), rng.integers(0, n, 100))]
    connections, weights = graph_pair(n, stored, 2 * n)
    wide_connections, wide_weights = graph_pair(n, stored, 2 * n)
    for a, b, w in extra:
        wide_connections.append(a, b)
        wide_weights.append(a, w)
    order = np.argsort([a for a, _, _ in extra], kind="stable")
    indptr = np.zeros(n + 1, np.int64)
    indptr[1:] = np.cumsum(np.bincount([a for a, _, _ in extra], minlength=n))
    links = (indptr, np.array([b for _, b, _ in extra], np.int64)[order],
             np.array([w for _, _, w in extra], np.float32)[order])
    labels = np.full(n, -1, np.int32)
    labels[rng.choice(n, 6, replace=False)] = [0, 1, 2, 0, 1, 2]
    expected, expected_votes, expected_sweeps = gs.propagate(wide_connections, wide_weights, labels)
    got, votes, sweeps = gs.propagate(connections, weights, labels, links=links)
    np.testing.assert_array_equal(got, expected)
    np.testing.assert_array_equal(votes, expected_votes)
    assert sweeps == expected_sweeps
    # no links, or empty ones, read the pair alone
    alone = gs.propagate(connections, weights, labels)
    assert not np.array_equal(alone[1], votes)  # the links count
    empty = (np.zeros(n + 1, np.int64), np.empty(0, np.int64), np.empty(0, np.float32))
    for got, want in zip(gs.propagate(connections, weights, labels, links=empty), alone):
        np.testing.assert_array_equal(got, want)


@pytest.mark.parametrize("links, error, message", [
    ((np.zeros(3, np.int64), np.empty(0, np.int64)), TypeError, r"links must be a tuple \(indptr, neighbours, weights\)"),
    ([np.zeros(3, np.int64), np.empty(0, np.int64), np.empty(0, np.float32)], TypeError, "links must be a tuple"),
    ((np.zeros(4, np.int64), np.empty(0, np.int64), np.empty(0, np.float32)), ValueError,
     r"links must hold one list per vertex \(2\), got 3"),
    ((np.array([0, 1, 1], np.int64), np.array([1], np.int64), np.empty(0, np.float32)), ValueError,
     "neighbours and weights differ in length"),
    ((np.array([0, 2, 1], np.int64), np.array([1], np.int64), np.ones(1, np.float32)), ValueError,
     "indptr must"),
    ((np.array([0, 1, 1], np.int64), np.array([9], np.int64), np.ones(1, np.float32)), IndexError,
     "neighbour 9 of vertex 0"),
])
def test_propagation_refuses_links_it_cannot_read(links, error, message):
    connections, weights = graph_pair(2, [(0, 1, 1.0)])
    with pytest.raises(error, match=message):
        gs.propagate(connections, weights, np.array([-1, 0], np.int32), links=links)


def test_propagation_refuses_graphs_it_cannot_read_in_place():
    class Sub(nearmesh.GraphWrapper):
        pass

    connections, weights = graph_pair(2, [(0, 1, 1.0)])
    labels = np.array([0, -1], np.int32)
    with pytest.raises(TypeError, match="connections must be a GraphWrapper of int64 lists"):
        gs.propagate(Sub(2, 0, 1), weights, labels)
    with pytest.raises(TypeError, match="weights must be a GraphWrapper of float32 lists"):
        gs.propagate(connections, connections, labels)
    with pytest.raises(IndexError, match="Invalid array index"):
        gs.propagate(*graph_pair(1, []), labels)
    bad = nearmesh.GraphWrapper(2, 0, 1)
    bad.append(1, 5)
    with pytest.raises(IndexError, match="neighbour 5 of vertex 1"):
        gs.propagate(bad, weights, labels)


# ---- Ctrl-C -----------------------------------------------------------------------------------------


def test_long_propagation_answers_ctrl_c():
    assert_interrupted(
        """
        import numpy as np
        from sorvane.algorithms.src.scale.binaries import graph_stages as gs
        from sorvane.algorithms.src.velmar.binaries import nearmesh
        n = 100_000
        connections, weights = nearmesh.GraphWrapper(n, 0, 1), nearmesh.GraphWrapper(n, 1, 1)
        for i in range(n - 1):
            connections.append(i, i + 1)
            weights.append(i, 1.0)
        labels = np.full(n, -1, dtype=np.int32)
        """,
        "gs.propagate(connections, weights, labels, 10**12, -1.0)",
    )


def test_informative_edges_answer_ctrl_c():
    assert_interrupted(
        """
        import numpy as np
        from sorvane.algorithms.src.scale.binaries import graph_stages as gs, neighbours as nb
        rng = np.random.default_rng(0)
        X = rng.random((200_000, 2))
        graph = nb.mutual_graph(*nb.kneighbors(X, 10, "kd_tree"))
        labeled = X[rng.choice(len(X), 160_000, replace=False)]
        """,
        "gs.informative_edges(X, labeled, *graph, 10, 2)",
    )
