"""poisson_stages: the weights of Poisson learning and its solve, on all cores."""

import numpy as np
import pytest
import scipy.sparse.csgraph

from interrupts import assert_interrupted
from sorvane.algorithms.src.scale.binaries import neighbours as nb
from sorvane.algorithms.src.scale.binaries import poisson_stages as ps


def ring_groups(sizes, k, bridges=()):
    """Neighbour tables of dense groups (each sample's k nearest are the next ones around its
    group's ring, at distance 1 + position / 10) joined by `bridges`: (i, j, distance) replaces the
    last entry of row i by j."""
    n = sum(sizes)
    indices = np.empty((n, k), np.int64)
    distances = np.empty((n, k), np.float32)
    start = 0
    for size in sizes:
        for offset in range(size):
            i = start + offset
            indices[i] = start + (offset + 1 + np.arange(k)) % size
            distances[i] = 1 + np.arange(k) / 10
        start += size
    for i, j, distance in bridges:
        indices[i, -1], distances[i, -1] = j, distance
    return indices, distances


def reference_weights(indices, distances, bandwidth="row"):
    """W as a dense matrix, straight from the definition: an edge scaled by r_i^2, or with
    bandwidth "pair" by r_i r_j (r_i^2 where r_j is 0)."""
    n, k = indices.shape
    radius = distances.astype(np.float64).max(axis=1)
    directed = np.zeros((n, n))
    for i in range(n):
        for j, d in zip(indices[i], distances[i].astype(np.float64)):
            if j != i:
                scale = radius[i] * (radius[j] if bandwidth == "pair" and radius[j] > 0 else radius[i])
                directed[i, j] = 1.0 if d == 0 else np.exp(-4 * d * d / scale)
    return (directed + directed.T) / 2


def reference_scores(W, labels, n_classes):
    """U on every component with two or more classes, by least squares on each component."""
    n = len(labels)
    d = W.sum(axis=1)
    L = np.diag(d) - W
    U = np.zeros((n, n_classes))
    seen = np.full(n, -1)
    for start in range(n):
        if seen[start] >= 0:
            continue
        members, queue = [start], [start]
        seen[start] = start
        while queue:
            v = queue.pop()
            for u in np.flatnonzero(W[v]):
                if seen[u] < 0:
                    seen[u] = start
                    members.append(u)
                    queue.append(u)
        members = np.array(sorted(members))
        given = labels[members]
        classes_here = np.unique(given[given >= 0])
        if len(classes_here) < 2:
            continue
        onehot = np.eye(n_classes)[given[given >= 0]]
        B = np.zeros((len(members), n_classes))
        B[given >= 0] = onehot - onehot.mean(axis=0)
        block = np.linalg.lstsq(L[np.ix_(members, members)], B, rcond=None)[0]
        dm = d[members]
        U[members] = block - (dm @ block) / dm.sum()
    return U


def reference_laplace(W, labels, n_classes):
    """Laplace learning on W reweighted by gamma (L gamma = 1 at the labels minus the labeled share,
    scaled to [0.001, 1.001] per component), by dense solves on every component with two classes;
    U and the labels there (argmax of U over the classes' label counts; -1 elsewhere, and on the
    ties that symmetric groups make)."""
    n = len(labels)
    U = np.zeros((n, n_classes))
    chosen = np.full(n, -1)
    _, component = scipy.sparse.csgraph.connected_components(W, directed=False)
    L = np.diag(W.sum(axis=1)) - W
    gamma = np.ones(n)
    for value in np.unique(component):
        members = np.flatnonzero(component == value)
        given = labels[members]
        if len(np.unique(given[given >= 0])) < 2:
            continue
        f = (given >= 0) - np.mean(given >= 0)
        g = np.linalg.lstsq(L[np.ix_(members, members)], f, rcond=None)[0]
        gamma[members] = (g - g.min()) / (g.max() - g.min()) + 1e-3
    Wr = W * np.outer(gamma, gamma)
    Lr = np.diag(Wr.sum(axis=1)) - Wr
    for value in np.unique(component):
        members = np.flatnonzero(component == value)
        given = labels[members]
        if len(np.unique(given[given >= 0])) < 2:
            continue
        held, free = members[given >= 0], members[given < 0]
        onehot = np.eye(n_classes)[labels[held]]
        U[held] = onehot
        U[free] = np.linalg.solve(Lr[np.ix_(free, free)], Wr[np.ix_(free, held)] @ onehot)
        counts = onehot.sum(axis=0)
        weighted = np.sort(U[members] / np.where(counts > 0, counts, np.inf), axis=1)
        clear = weighted[:, -1] - weighted[:, -2] > 1e-6
        chosen[members[clear]] = np.argmax(U[members[clear]] / np.where(counts > 0, counts, np.inf), axis=1)
    return U, chosen


def random_tables(seed, n, dim, k, grid=False):
    rng = np.random.default_rng(seed)
    X = rng.integers(0, 3, (n, dim)).astype(np.float64) if grid else rng.standard_normal((n, dim))
    return X, nb.kneighbors(X, k)


def random_labels(seed, n, n_classes, count):
    rng = np.random.default_rng(seed)
    labels = np.full(n, -1, np.int64)
    rows = rng.choice(n, count, replace=False)
    labels[rows] = np.arange(count) % n_classes
    return labels


@pytest.mark.parametrize("bandwidth", ["row", "pair"])
@pytest.mark.parametrize("seed, n, dim, k, grid", [(1, 120, 2, 5, False), (2, 150, 3, 8, True), (3, 90, 4, 3, False)])
def test_weights_and_scores_match_the_definition(seed, n, dim, k, grid, bandwidth):
    _, (indices, distances) = random_tables(seed, n, dim, k, grid)
    W = reference_weights(indices, distances, bandwidth)
    indptr, neighbours, weights, degrees = ps.weight_graph(indices, distances, bandwidth=bandwidth)
    dense = np.zeros((n, n))
    for i in range(n):
        row = neighbours[indptr[i]:indptr[i + 1]]
        assert np.all(np.diff(row) > 0)
        dense[i, row] = weights[indptr[i]:indptr[i + 1]]
    np.testing.assert_allclose(dense, W, rtol=1e-12, atol=0)
    np.testing.assert_allclose(degrees, W.sum(axis=1), rtol=1e-12)

    labels = random_labels(seed, n, 3, 9)
    expected = reference_scores(W, labels, 3)
    for solver, tolerance in [("cg", 1e-10), ("jacobi", 1e-13)]:
        got_labels, scores, _, _, _ = ps.poisson_learning(indices, distances, labels, 3, None, solver, tolerance,
                                                          bandwidth=bandwidth)
        np.testing.assert_allclose(scores, expected, atol=1e-6 * np.abs(expected).max(), err_msg=solver)


@pytest.mark.parametrize("bandwidth", ["row", "pair"])
def test_weights_beside_a_sample_whose_neighbours_are_all_its_copies(bandwidth):
    # 12 copies fill each other's 10 nearest (r = 0); the samples around name them at distances > 0,
    # and a pair scale r_i r_j of 0 would cut those edges
    X = np.r_[np.zeros((12, 2)), np.random.default_rng(4).normal(0, 1, (30, 2))]
    indices, distances = nb.kneighbors(X, 10)
    assert np.all(distances[:12] == 0) and np.any((indices[12:] < 12) & (distances[12:] > 0))
    indptr, neighbours, weights, _ = ps.weight_graph(indices, distances, bandwidth=bandwidth)
    dense = np.zeros((len(X), len(X)))
    for i in range(len(X)):
        dense[i, neighbours[indptr[i]:indptr[i + 1]]] = weights[indptr[i]:indptr[i + 1]]
    np.testing.assert_allclose(dense, reference_weights(indices, distances, bandwidth), rtol=1e-12, atol=0)
    assert np.all(weights > 0)


def path_tables(n):
    """A path 0 - 1 - ... - n-1, the edge (i, i + 1) at distance 1 + i / n (an end names itself,
    which adds no edge)."""
    indices = np.empty((n, 2), np.int64)
    distances = np.empty((n, 2), np.float32)
    for i in range(n):
        indices[i] = [max(i - 1, 0), min(i + 1, n - 1)]
        distances[i] = [1 + (i - 1) / n if i > 0 else 0, 1 + i / n if i < n - 1 else 0]
    return indices, distances


@pytest.mark.parametrize("tables, labels", [
    (path_tables(12), {0: 0, 11: 1}),                    # the harmonic function is exact on a path
    (path_tables(12), {0: 0, 5: 1, 11: 0}),
    (random_tables(1, 120, 2, 5)[1], {3: 0, 50: 1, 77: 2, 90: 2}),
    (random_tables(2, 150, 3, 8, grid=True)[1], {0: 0, 1: 1, 2: 2, 140: 0}),
    (ring_groups([40, 25, 30], 5), {3: 0, 17: 1, 41: 2, 60: 1, 70: 1}),  # components: solved, one class, none
])
def test_laplace_learning_matches_the_definition(tables, labels):
    indices, distances = tables
    n = len(indices)
    codes = np.full(n, -1, np.int64)
    codes[list(labels)] = list(labels.values())
    expected, chosen = reference_laplace(reference_weights(indices, distances), codes, 3)
    got, scores, distributions, _, _ = ps.poisson_learning(indices, distances, codes, 3, tolerance=1e-12,
                                                           equation="laplace")
    solved = chosen >= 0
    np.testing.assert_allclose(scores, expected, atol=1e-8)
    np.testing.assert_allclose(distributions[solved].sum(axis=1), 1.0)
    assert np.array_equal(got[solved], chosen[solved])
    assert np.array_equal(got[codes >= 0], codes[codes >= 0])


def test_both_equations_average_the_distributions_of_the_two():
    _, (indices, distances) = random_tables(4, 300, 3, 6)
    labels = random_labels(4, 300, 3, 9)
    poisson = ps.poisson_learning(indices, distances, labels, 3)
    laplace = ps.poisson_learning(indices, distances, labels, 3, equation="laplace")
    got, scores, distributions, components, n_iter = ps.poisson_learning(indices, distances, labels, 3,
                                                                         equation="both")
    np.testing.assert_allclose(distributions, (poisson[2] + laplace[2]) / 2, rtol=1e-12)
    assert np.array_equal(got, distributions.argmax(axis=1))
    assert np.array_equal(scores, poisson[1]) and n_iter == poisson[4] + laplace[4]


@pytest.mark.parametrize("first, second", [(5, 45), (29, 30), (0, 59)])
def test_two_dense_groups_joined_by_one_weak_edge_take_their_own_label(first, second):
    indices, distances = ring_groups([30, 30], 4, bridges=[(29, 30, 3.0), (30, 29, 3.0)])
    labels = np.full(60, -1, np.int64)
    labels[first], labels[second] = 0, 1
    for solver, equation in [("cg", "poisson"), ("jacobi", "poisson"), ("cg", "laplace"), ("cg", "both")]:
        got, scores, distributions, components, _ = ps.poisson_learning(indices, distances, labels, 2, solver=solver,
                                                                        equation=equation)
        assert got.tolist() == [0] * 30 + [1] * 30, (solver, equation)
        assert np.array_equal(distributions.argmax(axis=1), got)
        assert set(np.unique(components)) == {0}


def test_degree_weighted_mean_is_zero_on_every_component():
    # three groups with no edge between them: two labeled with two classes, one with a single class
    indices, distances = ring_groups([40, 25, 30], 5)
    labels = np.full(95, -1, np.int64)
    labels[[3, 17, 33]] = [0, 1, 2]
    labels[[41, 60]] = [2, 1]
    labels[[70, 90]] = [1, 1]
    got, scores, distributions, components, _ = ps.poisson_learning(indices, distances, labels, 3)
    degrees = ps.weight_graph(indices, distances)[3]
    for component in range(2):
        members = components == component
        sums = degrees[members] @ scores[members]
        assert np.abs(sums).max() < 1e-9 * np.abs(scores[members]).max()
    # a class without a label in a component is never chosen there, and gets probability 0
    assert set(got[40:65].tolist()) <= {1, 2} and np.all(distributions[40:65, 0] == 0)
    # the one-class component takes its class, one-hot, with scores left at 0
    assert got[65:].tolist() == [1] * 30
    assert np.array_equal(distributions[65:], np.tile([0.0, 1.0, 0.0], (30, 1)))
    assert np.all(scores[65:] == 0)
    np.testing.assert_allclose(distributions.sum(axis=1), 1.0)


def test_component_without_a_label_is_left_to_the_caller():
    indices, distances = ring_groups([20, 20, 20], 3)
    labels = np.full(60, -1, np.int64)
    labels[[0, 5, 40]] = [0, 1, 0]
    got, scores, distributions, components, _ = ps.poisson_learning(indices, distances, labels, 2)
    assert np.all(got[20:40] == -1) and np.all(distributions[20:40] == 0) and np.all(scores[20:40] == 0)
    assert np.all(got[:20] >= 0) and np.all(got[40:] == 0)
    assert components.tolist() == [0] * 20 + [1] * 20 + [2] * 20


def three_groups(seed, separation):
    rng = np.random.default_rng(seed)
    centres = np.array([[0, 0], [separation, 0], [separation / 2, separation * 0.87]])
    X = np.vstack([rng.standard_normal((200, 2)) + c for c in centres])
    labels = np.full(600, -1, np.int64)
    labels[rng.choice(200, 12, replace=False)] = 0
    labels[200 + rng.choice(200, 1)] = 1
    labels[400 + rng.choice(200, 1)] = 2
    return X, np.repeat([0, 1, 2], 200), labels


def test_uneven_label_proportions_are_weighted_by_the_class_proportions():
    X, truth, labels = three_groups(0, 3.0)
    indices, distances = nb.kneighbors(X, 10)
    shares = np.bincount(labels[labels >= 0]) / np.count_nonzero(labels >= 0)
    results = {}
    for name, proportions in [("equal", None), ("scaled", np.full(3, 7.0)), ("shares", shares),
                              ("uneven", np.array([0.2, 0.5, 0.3]))]:
        got, scores, _, _, _ = ps.poisson_learning(indices, distances, labels, 3, proportions)
        weights = (np.full(3, 1 / 3) if proportions is None else proportions) / shares
        assert np.array_equal(got, np.argmax(scores * weights, axis=1)), name
        results[name] = got
    assert np.array_equal(results["equal"], results["scaled"])  # only ratios of proportions count


def test_equal_proportions_keep_the_class_with_most_labels_from_taking_the_others():
    # three equal groups, twelve labels in the first and one in each other: with the label shares as
    # proportions (no weighting) the first class takes samples of the others, on average over draws
    taken = {"equal": [], "shares": []}
    for seed in range(8):
        X, truth, labels = three_groups(seed, 3.0)
        indices, distances = nb.kneighbors(X, 10)
        shares = np.bincount(labels[labels >= 0]) / np.count_nonzero(labels >= 0)
        for name, proportions in [("equal", None), ("shares", shares)]:
            got = ps.poisson_learning(indices, distances, labels, 3, proportions)[0]
            taken[name].append(np.count_nonzero(got == 0) - 200)
    assert abs(np.mean(taken["equal"])) < np.mean(taken["shares"]) / 2


@pytest.mark.parametrize("bandwidth", ["row", "pair"])
@pytest.mark.parametrize("copies", [2, 12])
def test_duplicated_samples_weigh_one_and_never_give_nan(copies, bandwidth):
    rng = np.random.default_rng(copies)
    X = np.repeat(rng.standard_normal((40, 2)), copies, axis=0)
    indices, distances = nb.kneighbors(X, 10)
    _, neighbours, weights, degrees = ps.weight_graph(indices, distances, bandwidth=bandwidth)
    assert np.all(np.isfinite(weights)) and np.all(weights > 0) and np.all(weights <= 1)
    # every exact copy is joined with the full weight of 1 (half from each direction)
    pairs = {(i, j) for i in range(len(X)) for j in indices[i] if distances[i][list(indices[i]).index(j)] == 0}
    mutual = [(i, j) for i, j in pairs if (j, i) in pairs]
    assert mutual
    labels = np.full(len(X), -1, np.int64)
    labels[[0, copies * 20]] = [0, 1]
    got, scores, distributions, components, _ = ps.poisson_learning(indices, distances, labels, 2,
                                                                     bandwidth=bandwidth)
    assert np.all(np.isfinite(scores)) and np.all(np.isfinite(distributions))
    # copies are indistinguishable: each group of them shares one label
    groups = got.reshape(40, copies)
    if copies > 10:  # the copies of a point fill its k nearest: each point is a component of its own
        assert len(np.unique(components)) == 40
        assert np.all(groups[1:20] == -1) and groups[0, 0] == 0 and groups[20, 0] == 1
    assert np.all(groups == groups[:, :1])


def test_the_same_results_for_every_thread_count():
    X, (indices, distances) = random_tables(11, 9000, 3, 10)
    labels = random_labels(11, 9000, 4, 40)
    for solver, equation, bandwidth in [("cg", "poisson", "row"), ("jacobi", "poisson", "row"), ("cg", "both", "row"),
                                        ("cg", "both", "pair")]:
        expected = ps.poisson_learning(indices, distances, labels, 4, solver=solver, n_threads=1, equation=equation,
                                       bandwidth=bandwidth)
        for threads in (2, 3, 7):
            got = ps.poisson_learning(indices, distances, labels, 4, solver=solver, n_threads=threads,
                                      equation=equation, bandwidth=bandwidth)
            for a, b in zip(expected[:4], got[:4]):
                assert np.array_equal(a, b), (solver, equation, bandwidth, threads)
            assert expected[4] == got[4]
    for bandwidth in ("row", "pair"):
        graph = ps.weight_graph(indices, distances, 1, bandwidth=bandwidth)
        for threads in (2, 5):
            assert all(np.array_equal(a, b)
                       for a, b in zip(graph, ps.weight_graph(indices, distances, threads, bandwidth=bandwidth)))


def test_progress_is_reported_with_the_iteration():
    # Progress comes every few seconds: an iteration with no end runs until the first report, whose
    # error then stops it (whatever the machine's speed).
    class Seen(Exception):
        pass

    indices, distances = ring_groups([3000], 2)
    labels = np.full(3000, -1, np.int64)
    labels[[0, 1500]] = [0, 1]
    calls = []

    def progress(done, total):
        calls.append((done, total))
        raise Seen

    with pytest.raises(Seen):
        ps.poisson_learning(indices, distances, labels, 2, solver="jacobi", tolerance=0.0, max_iterations=10**8,
                            progress=progress)
    assert len(calls) == 1 and calls[0][1] == 10**8 and 0 < calls[0][0] < 10**8


TABLE = (np.array([[1], [0]], np.int64), np.array([[1.0], [1.0]], np.float32))
ERRORS = [
    ({"indices": np.array([[1], [2]], np.int64)}, IndexError, "not one of the 2 samples"),
    ({"distances": np.array([[1.0], [-1.0]], np.float32)}, ValueError, "finite and >= 0"),
    ({"distances": np.array([[1.0], [np.nan]], np.float32)}, ValueError, "finite and >= 0"),
    ({"distances": np.ones((2, 2), np.float32)}, ValueError, "same shape"),
    ({"labels": np.array([0, 2], np.int64)}, ValueError, "class code below n_classes"),
    ({"labels": np.array([0], np.int64)}, ValueError, "one entry per row"),
    ({"proportions": np.array([1.0])}, ValueError, "n_classes"),
    ({"proportions": np.array([1.0, 0.0])}, ValueError, "> 0"),
    ({"solver": "newton"}, ValueError, "solver must be"),
    ({"equation": "heat"}, ValueError, "equation must be 'poisson', 'laplace' or 'both'"),
    ({"equation": "laplace", "solver": "jacobi"}, ValueError, "conjugate gradients only"),
    ({"bandwidth": "wide"}, ValueError, "bandwidth must be 'row' or 'pair'"),
    ({"tolerance": -1.0}, ValueError, "tolerance"),
    ({"n_threads": 0}, ValueError, "n_threads"),
    ({"progress": 3}, TypeError, "progress"),
]


@pytest.mark.parametrize("change, error, message", ERRORS)
def test_bad_arguments_are_named(change, error, message):
    arguments = {"indices": TABLE[0], "distances": TABLE[1], "labels": np.array([0, 1], np.int64), "n_classes": 2}
    arguments.update(change)
    with pytest.raises(error, match=message):
        ps.poisson_learning(**arguments)


@pytest.mark.parametrize("solver, equation", [("cg", "poisson"), ("jacobi", "poisson"), ("cg", "laplace")])
def test_a_long_solve_answers_ctrl_c(solver, equation):
    assert_interrupted(
        """
        import numpy as np
        from sorvane.algorithms.src.scale.binaries import poisson_stages as ps
        n = 1_000_000
        indices = np.arange(1, n + 1, dtype=np.int64).reshape(-1, 1)
        indices[-1] = n - 2
        distances = np.ones((n, 1), np.float32)
        labels = np.full(n, -1, np.int64)
        labels[[0, n - 1]] = [0, 1]
        """,
        f"ps.poisson_learning(indices, distances, labels, 2, None, {solver!r}, 0.0, 10**12, 2, equation={equation!r})",
    )
