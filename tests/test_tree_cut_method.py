"""The tree-cut method end to end: prim_mst, then clusterize on its tree; the estimator's memory check."""

import warnings

import numpy as np
import pytest

from sorvane import TreeCutClustering, _tree_cut

from sorvane.algorithms.src.treleck.binaries.treleck_core import clusterize, explore_graph_recursive
from sorvane.algorithms.src.treleck.binaries.treleck_mst import prim_mst


def test_two_separated_blobs_take_the_labels_of_their_samples():
    rng = np.random.default_rng(2)
    X = np.vstack([rng.normal(0.0, 1.0, size=(40, 3)), rng.normal(12.0, 1.0, size=(40, 3))])
    order = rng.permutation(80)
    X, blob = X[order], (order >= 40).astype(np.int8)
    labels = np.full(80, -1, dtype=np.int8)
    for b, label in ((0, 4), (1, 7)):
        labels[np.flatnonzero(blob == b)[:3]] = label

    connections, weights = prim_mst(X)
    tree_weights = np.concatenate(weights.to_numpy_all())
    bridge = tree_weights.max()
    assert np.count_nonzero(tree_weights == bridge) == 2  # the one edge joining the blobs

    result = clusterize(connections, weights, labels)
    assert result[0] is connections and result[1] is weights
    np.testing.assert_array_equal(result[2], np.where(blob == 0, 4, 7).astype(np.int8))

    # only the bridge was cut; each label's three samples are chained by two edges of weight 1
    remaining = np.concatenate(weights.to_numpy_all())
    assert bridge not in remaining and remaining.size == tree_weights.size - 2 + 2 * 4
    assert explore_graph_recursive(connections, labels, int(np.flatnonzero(labels == 4)[0])) == []


def test_tree_cut_too_large_for_memory_says_what_it_needs(no_kernels, monkeypatch):
    monkeypatch.setattr(_tree_cut, "available_memory", lambda: 2**30)
    X = np.zeros((10000, 1))
    y = np.full(10000, -1)
    y[0] = 0
    # pairwise 0.37 GiB + square 0.75 GiB + containers 0.10 GiB
    expected = "10000 samples needs about 1.2 GiB .* more than the 1.0 GiB of memory available"
    with pytest.raises(MemoryError, match=expected):
        TreeCutClustering(algorithm="dense").fit(X, y)


# ---- a sparse neighbour graph as input ------------------------------------------------------------------


def _neighbour_graph(X, k):
    from sklearn.neighbors import KNeighborsTransformer

    return KNeighborsTransformer(n_neighbors=k, mode="distance").fit_transform(X)


@pytest.mark.parametrize("seed", range(6))
def test_neighbour_graph_gives_the_labels_of_the_full_matrix(seed):
    import scipy.sparse
    from scipy.spatial.distance import cdist

    rng = np.random.default_rng(seed)
    dims = int(rng.choice([2, 5, 40]))
    n = int(rng.integers(80, 400))
    X = rng.normal(size=(4, dims))[rng.integers(0, 4, n)] + rng.normal(size=(n, dims))  # blobs that touch
    X[1] = X[0]  # a duplicate: an edge of distance 0
    y = np.full(n, -1)
    y[rng.choice(n, 8, replace=False)] = rng.integers(0, 3, 8)
    expected = TreeCutClustering(metric="precomputed").fit(cdist(X, X), y).labels_
    graph = _neighbour_graph(X, 20)  # enough neighbours to hold the tree of the full matrix
    for form in (graph, graph.tocoo(), graph.tocsc(), graph.T.tocsr()):
        with warnings.catch_warnings():
            warnings.simplefilter("error")  # one piece: no forest
            model = TreeCutClustering(metric="precomputed").fit(form, y)
        np.testing.assert_array_equal(model.labels_, expected)
        assert model.algorithm_ == "scalable" and model.n_features_in_ == n
    # the full matrix as a graph: the same tree whatever the data
    rows, columns = np.indices((n, n))
    full = scipy.sparse.coo_matrix((cdist(X, X).ravel(), (rows.ravel(), columns.ravel())), shape=(n, n))
    np.testing.assert_array_equal(TreeCutClustering(metric="precomputed").fit(full, y).labels_, expected)


def test_neighbour_graph_in_pieces_leaves_unlabeled_pieces_at_minus_one():
    rng = np.random.default_rng(1)
    X = np.vstack([rng.normal(size=(50, 3)), rng.normal(size=(50, 3)) + 100])
    y = np.full(100, -1)
    y[:2] = [0, 1]
    with pytest.warns(UserWarning, match="2 connected components.*50 samples"):
        labels = TreeCutClustering(metric="precomputed").fit(_neighbour_graph(X, 5), y).labels_
    assert set(labels[:50].tolist()) == {0, 1} and (labels[50:] == -1).all()


def _graph_with(change):
    import scipy.sparse

    rng = np.random.default_rng(0)
    G = _neighbour_graph(rng.normal(size=(30, 3)), 4).tolil()
    change(G)
    return scipy.sparse.csr_matrix(G)


def _stored_twice():
    import scipy.sparse

    G = _neighbour_graph(np.random.default_rng(0).normal(size=(30, 3)), 4).tocsr()
    G.sort_indices()
    column = G.indices[G.indptr[29]]  # row 29's first stored column, stored once more
    return scipy.sparse.csr_matrix((np.r_[G.data, 1.0], np.r_[G.indices, column], np.r_[G.indptr[:-1], G.nnz + 1]),
                                   shape=G.shape)


def _without_self():
    G = _neighbour_graph(np.random.default_rng(0).normal(size=(30, 3)), 4).tocsr()
    G.setdiag(0)
    G.eliminate_zeros()
    return G


def _set(G, i, j, value):
    G[i, j] = value


@pytest.mark.parametrize(
    "make, params, error, message",
    [
        (lambda: _neighbour_graph(np.random.default_rng(0).normal(size=(30, 3)), 4)[:, :29], {}, ValueError,
         "square neighbour graph"),
        (lambda: _graph_with(lambda G: _set(G, 2, 5, np.nan)), {}, ValueError, "NaN or infinite"),
        (lambda: _graph_with(lambda G: _set(G, 2, 5, np.inf)), {}, ValueError, "NaN or infinite"),
        (lambda: _graph_with(lambda G: _set(G, 2, 5, -1.0)), {}, ValueError, "negative entries"),
        (_without_self, {}, ValueError, "30 rows do not: 0, 1, 2, 3, 4, ..."),
        (_stored_twice, {}, ValueError, r"row 29, column \d+ is stored twice"),
        (lambda: _neighbour_graph(np.random.default_rng(0).normal(size=(30, 3)), 4), {"algorithm": "dense"},
         ValueError, "algorithm='dense' needs the full distance matrix"),
        (lambda: _neighbour_graph(np.random.default_rng(0).normal(size=(30, 3)), 4), {"metric": "euclidean"},
         TypeError, "X is a scipy sparse matrix"),
    ],
    ids=["not-square", "nan", "inf", "negative", "no-self", "twice", "dense", "features"],
)
def test_neighbour_graph_refusals(make, params, error, message):
    G = make()
    y = np.full(G.shape[0], -1)
    y[:2] = [0, 1]
    with pytest.raises(error, match=message):
        TreeCutClustering(**{"metric": "precomputed", **params}).fit(G, y)


def test_approximate_tree_is_that_of_the_approximate_graph():
    rng = np.random.default_rng(4)
    X = rng.normal(size=(6, 64))[rng.integers(0, 6, 1500)] + rng.normal(size=(1500, 64))
    X /= np.linalg.norm(X, axis=1, keepdims=True)
    y = np.full(len(X), -1)
    y[rng.choice(len(X), 30, replace=False)] = rng.integers(0, 3, 30)
    model = TreeCutClustering(algorithm="approximate", random_state=5).fit(X, y)
    assert model.algorithm_ == "approximate"
    again = TreeCutClustering(algorithm="approximate", random_state=5, n_jobs=1).fit(X, y)
    np.testing.assert_array_equal(again.labels_, model.labels_)
    exact = TreeCutClustering(algorithm="scalable").fit(X, y).labels_
    assert np.mean(model.labels_ == exact) >= 0.99
    with pytest.raises(ValueError, match="algorithm='approximate' finds Euclidean neighbours"):
        TreeCutClustering(algorithm="approximate", metric="cityblock").fit(X, y)
    with pytest.raises(ValueError, match="algorithm='approximate' finds Euclidean neighbours"):
        TreeCutClustering(algorithm="approximate", metric="precomputed").fit(_neighbour_graph(X, 5), y)
