"""Methods over a precomputed distance matrix instead of feature vectors."""

from __future__ import annotations

from typing import Any, Callable

import numpy as np
from numpy.typing import NDArray


def spanning_tree_of_distances(D: NDArray[np.float64], wrapper_type: Callable[..., Any]) -> tuple[Any, Any]:
    """The minimum spanning tree of the complete graph weighted by ``D``, as the container pair the
    tree cut works on (that of ``prim_mst``: room for n neighbours per vertex, every edge in both
    lists, a vertex's parent first, weights rounded to float32).

    The tree is SciPy's (the same tree as Prim's wherever the distances have no ties); it roots at
    sample 0 and the lists follow breadth-first order from there. Samples at distance 0 are joined
    by edges of weight 0: SciPy reads a zero weight as "no edge", so the search runs on the
    distances plus the smallest positive one, which changes no spanning tree's rank (every
    spanning tree has n - 1 edges).
    """
    from scipy.sparse.csgraph import breadth_first_order, minimum_spanning_tree

    n = D.shape[0]
    connections = wrapper_type(n, 0, n)
    weights = wrapper_type(n, 1, n)
    if n < 2:
        return connections, weights
    shift = float(np.min(D, where=D > 0, initial=np.inf))
    shift = shift if np.isfinite(shift) else 1.0
    shifted = D + shift
    np.fill_diagonal(shifted, 0.0)
    tree = minimum_spanning_tree(shifted)
    del shifted
    order, parents = breadth_first_order(tree, 0, directed=False, return_predecessors=True)
    # A Python call per tree edge (n - 1 of them) against the O(n^2) work of the tree search itself.
    for vertex, parent in zip(order[1:].tolist(), parents[order[1:]].tolist()):
        weight = float(D[parent, vertex])
        connections.append(vertex, parent)
        connections.append(parent, vertex)
        weights.append(vertex, weight)
        weights.append(parent, weight)
    return connections, weights


def spanning_forest_of_graph(G: Any) -> tuple[NDArray[np.int64], NDArray[np.int64], NDArray[np.float64], int]:
    """The minimum spanning forest of a checked sparse neighbour graph of distances (CSR, see
    ``check_sparse_distances``), every stored pair an edge whichever way it is stored: ``(tail,
    head, weight, components)``. A pair stored both ways with different distances (rounding noise
    of a search by matrix products) weighs the smaller.

    The forest is SciPy's (the same as Prim's on the graph wherever its distances have no ties), so
    it is the tree of the full distance matrix whenever the graph holds that tree's edges. As for
    ``spanning_tree_of_distances``, stored zeros (duplicate samples) become edges by a shift of
    every weight by the smallest positive one, which changes no forest's rank.
    """
    import scipy.sparse
    from scipy.sparse.csgraph import connected_components, minimum_spanning_tree

    n = G.shape[0]
    off = G.tocoo()
    keep = off.row != off.col
    # Every pair once, as (smaller end, larger end), with the smaller distance where it is stored both ways.
    low = np.minimum(off.row[keep], off.col[keep]).astype(np.int64)
    high = np.maximum(off.row[keep], off.col[keep]).astype(np.int64)
    values = off.data[keep]
    order = np.lexsort((values, high, low))
    low, high, values = low[order], high[order], values[order]
    first = np.ones(low.size, dtype=bool)
    first[1:] = (low[1:] != low[:-1]) | (high[1:] != high[:-1])
    low, high, values = low[first], high[first], values[first]
    positive = values[values > 0]
    shift = float(positive.min()) if positive.size else 1.0
    shifted = scipy.sparse.coo_matrix((values + shift, (low, high)), shape=(n, n)).tocsr()
    pieces, _ = connected_components(shifted, directed=False)
    forest = minimum_spanning_tree(shifted).tocoo()
    tail = forest.row.astype(np.int64)
    head = forest.col.astype(np.int64)
    # The stored distance itself (the shifted one less the shift may round): pairs are sorted by
    # (low, high), so their keys low * n + high are ascending.
    keys = low * n + high
    wanted = np.minimum(tail, head) * n + np.maximum(tail, head)
    weight = values[np.searchsorted(keys, wanted)]
    return tail, head, weight, int(pieces)


def _row_slices(n: int, columns: int, budget: int = 1 << 24) -> list[slice]:
    """Blocks of the ``n`` rows of a matrix with ``columns`` columns, about ``budget`` entries each."""
    step = max(1, budget // max(columns, 1))
    return [slice(start, min(n, start + step)) for start in range(0, n, step)]


def kth_of_rows(D: NDArray[np.float64], rows: NDArray[np.intp], k: int) -> NDArray[np.float64]:
    """The ``k``-th smallest entry of each of the rows ``rows`` of ``D`` (the zero diagonal counted,
    as a sample counts itself among its nearest)."""
    result = np.empty(len(rows), dtype=np.float64)
    for part in _row_slices(len(rows), D.shape[1]):
        result[part] = np.partition(D[rows[part]], k - 1, axis=1)[:, k - 1]
    return result


def neighbourhoods_within(D: NDArray[np.float64], eps: float) -> tuple[NDArray[np.int64], NDArray[np.int64]]:
    """Every sample's neighbourhood ``D[i] <= eps`` (itself included) as compressed rows
    ``(offsets, neighbours)``, int64, each row ascending; blocks of rows keep the temporaries small."""
    n = D.shape[0]
    counts = np.empty(n, dtype=np.int64)
    parts = []
    for part in _row_slices(n, n):
        within = D[part] <= eps
        counts[part] = np.count_nonzero(within, axis=1)
        parts.append(np.nonzero(within)[1].astype(np.int64, copy=False))
    offsets = np.zeros(n + 1, dtype=np.int64)
    np.cumsum(counts, out=offsets[1:])
    neighbours = np.concatenate(parts) if parts else np.zeros(0, dtype=np.int64)
    return offsets, neighbours


def complete_from_distances(D: NDArray[np.float64], clusters: NDArray[np.int32], threshold: int) -> NDArray[np.int32]:
    """The density method's completion from distances: labels below ``threshold`` dissolved to -1,
    then every -1 sample takes the label of the nearest centroid (the mean of a label's samples;
    the smallest label on a tie).

    No feature vectors are needed: for Euclidean distances the squared distance from x to the
    centroid of the m samples j of a label is mean_j D(x, j)^2 minus half the mean of D(j, j')^2
    over all pairs of them, so the choice is the feature path's up to rounding. For other
    distances the same expression is the squared distance to the label's mean in the space that
    embeds them (it may come out negative where no Euclidean space does).
    """
    labels = np.array(clusters, dtype=np.int32)
    labels[labels < threshold] = -1
    targets = np.unique(labels[labels != -1])
    pending = np.flatnonzero(labels == -1)
    if len(targets) == 0 or len(pending) == 0:
        return labels
    n = D.shape[0]
    position = np.searchsorted(targets, labels)
    members = labels != -1
    sizes = np.bincount(position[members], minlength=len(targets)).astype(np.float64)
    weights = np.zeros((n, len(targets)), dtype=np.float64)
    weights[np.flatnonzero(members), position[members]] = 1.0 / sizes[position[members]]
    mean_squares = np.empty((n, len(targets)), dtype=np.float64)  # mean_j D(i, j)^2 per label
    for part in _row_slices(n, n):
        mean_squares[part] = np.square(D[part]) @ weights
    spreads = np.bincount(position[members], weights=mean_squares[members, position[members]],
                          minlength=len(targets)) / (2.0 * sizes)
    squared = mean_squares[pending] - spreads
    labels[pending] = targets[np.argmin(squared, axis=1)]
    return labels


def _without_self(G):
    """The stored pairs of a checked neighbour graph (CSR) other than each sample's own entry, as
    ``(rows, columns, distances)`` in the graph's row-major order."""
    rows = np.repeat(np.arange(G.shape[0], dtype=np.int64), np.diff(G.indptr))
    columns = G.indices.astype(np.int64)
    others = rows != columns
    return rows[others], columns[others], G.data[others]


def neighbour_tables(X, k: int) -> tuple[NDArray[np.int64], NDArray[np.float32], int]:
    """The ``k`` nearest other samples of every row of a distance matrix or a checked neighbour
    graph, nearest first (ties by sample index, as the feature searches rank them), as ``(indices,
    distances, short)``: (n, k) int64 and float32 tables, and the number of rows of a graph that
    store fewer than ``k`` other samples. Such a row lists what it has and fills the rest with the
    sample itself at distance 0, an entry the Poisson weights leave out (a loop adds nothing to
    the graph Laplacian) and that does not change the row's largest distance."""
    import scipy.sparse

    n = X.shape[0]
    indices = np.repeat(np.arange(n, dtype=np.int64)[:, None], k, axis=1)
    distances = np.zeros((n, k), dtype=np.float32)
    if not scipy.sparse.issparse(X):
        for part in _row_slices(n, n):
            block = np.array(X[part], dtype=np.float64)
            block[np.arange(block.shape[0]), np.arange(part.start, part.stop)] = np.inf  # not its own neighbour
            candidates = np.argpartition(block, k - 1, axis=1)[:, :k]  # k < n: the k nearest other samples
            values = np.take_along_axis(block, candidates, axis=1)
            order = np.lexsort((candidates, values), axis=1)
            indices[part] = np.take_along_axis(candidates, order, axis=1)
            distances[part] = np.take_along_axis(values, order, axis=1)
        return indices, distances, 0
    rows, columns, values = _without_self(X)
    order = np.lexsort((columns, values, rows))  # by row, then distance, then sample
    rows, columns, values = rows[order], columns[order], values[order]
    counts = np.bincount(rows, minlength=n)
    starts = np.zeros(n + 1, dtype=np.int64)
    np.cumsum(counts, out=starts[1:])
    rank = np.arange(rows.size, dtype=np.int64) - starts[rows]
    kept = rank < k
    indices[rows[kept], rank[kept]] = columns[kept]
    distances[rows[kept], rank[kept]] = values[kept]
    return indices, distances, int(np.count_nonzero(counts < k))


def graph_neighbourhoods_within(G, eps: float) -> tuple[NDArray[np.int64], NDArray[np.int64]]:
    """``neighbourhoods_within`` of a checked neighbour graph: each sample's stored entries within
    ``eps`` and the sample itself (its own entry counts whatever value it stores)."""
    n = G.shape[0]
    rows = np.repeat(np.arange(n, dtype=np.int64), np.diff(G.indptr))
    columns = G.indices.astype(np.int64)
    within = (G.data <= eps) | (rows == columns)
    offsets = np.zeros(n + 1, dtype=np.int64)
    np.cumsum(np.bincount(rows[within], minlength=n), out=offsets[1:])
    return offsets, columns[within]  # a canonical CSR row is ascending already


def kth_of_graph_rows(G, rows: NDArray[np.intp], k: int) -> NDArray[np.float64]:
    """``kth_of_rows`` of a checked neighbour graph: the ``k``-th smallest distance of each row in
    ``rows`` (the sample itself first, at 0), +inf where a row stores fewer than ``k - 1`` other
    samples (its ``k``-th distance lies beyond what the graph holds)."""
    result = np.full(len(rows), np.inf)
    if k == 1:
        return np.zeros(len(rows))
    sub = G[rows]
    for i in range(len(rows)):  # a Python step per row: the rows are at most a sample of 10000
        start, stop = sub.indptr[i], sub.indptr[i + 1]
        values = sub.data[start:stop][sub.indices[start:stop] != rows[i]]
        if values.size >= k - 1:
            result[i] = np.partition(values, k - 2)[k - 2]
    return result


def complete_from_graph(G, clusters: NDArray[np.int32], threshold: int) -> tuple[NDArray[np.int32], int]:
    """``complete_from_distances`` over a checked neighbour graph, as far as it holds the distances
    the completion needs: those from a sample to every sample of every class, and those within each
    class. Returns the labels and the number of samples left at -1 because their distances (or a
    class's own) are not all stored; with every such pair stored the labels are those of the full
    matrix."""
    import scipy.sparse

    labels = np.array(clusters, dtype=np.int32)
    labels[labels < threshold] = -1
    targets = np.unique(labels[labels != -1])
    pending = np.flatnonzero(labels == -1)
    if len(targets) == 0 or len(pending) == 0:
        return labels, 0
    n = G.shape[0]
    members = np.flatnonzero(labels != -1)
    position = np.searchsorted(targets, labels[members])
    sizes = np.bincount(position, minlength=len(targets)).astype(np.float64)
    belongs = scipy.sparse.csr_matrix((np.ones(members.size), (members, position)), shape=(n, len(targets)))
    squares = G.copy()
    rows = np.repeat(np.arange(n), np.diff(G.indptr))
    squares.data = np.where(G.indices == rows, 0.0, np.square(G.data))  # a stored self-distance is 0
    stored = G.copy()
    stored.data = np.ones_like(G.data)
    counts = np.asarray((stored @ belongs).todense())  # stored entries per sample and class
    mean_squares = np.asarray((squares @ belongs).todense()) / sizes
    complete = counts == sizes
    if not complete[members, position].all():  # some class lacks distances among its own samples
        return labels, len(pending)
    spreads = np.bincount(position, weights=mean_squares[members, position], minlength=len(targets)) / (2.0 * sizes)
    measured = pending[complete[pending].all(axis=1)]
    labels[measured] = targets[np.argmin(mean_squares[measured] - spreads, axis=1)]
    return labels, int(len(pending) - len(measured))


def nearest_labeled_of_distances(X, labels: NDArray[np.int64]) -> tuple[NDArray[np.float64], NDArray[np.int64]]:
    """For every sample with label -1, the nearest sample with a label by a distance matrix or a
    checked neighbour graph (among the stored pairs, whichever way a pair is stored), as ``(gap,
    nearest)`` over those samples in ascending order: the distance and the sample (the lowest on a
    tie; gap +inf and nearest -1 where a graph stores no such pair)."""
    import scipy.sparse

    unlabeled = np.flatnonzero(labels < 0)
    donors = np.flatnonzero(labels >= 0)
    gap = np.full(unlabeled.size, np.inf)
    nearest = np.full(unlabeled.size, -1, dtype=np.int64)
    if donors.size == 0 or unlabeled.size == 0:
        return gap, nearest
    if not scipy.sparse.issparse(X):
        for part in _row_slices(unlabeled.size, donors.size):
            block = X[np.ix_(unlabeled[part], donors)]
            best = np.argmin(block, axis=1)  # the first, so the lowest sample, on a tie
            gap[part] = block[np.arange(best.size), best]
            nearest[part] = donors[best]
        return gap, nearest
    rows, columns, values = _without_self(X)
    rows, columns, values = np.r_[rows, columns], np.r_[columns, rows], np.r_[values, values]
    at = np.full(labels.shape[0], -1, dtype=np.int64)
    at[unlabeled] = np.arange(unlabeled.size)
    across = (at[rows] >= 0) & (labels[columns] >= 0)
    rows, columns, values = at[rows[across]], columns[across], values[across]
    order = np.lexsort((columns, values, rows))  # by sample, then distance, then the lowest donor
    rows, columns, values = rows[order], columns[order], values[order]
    first = np.r_[True, rows[1:] != rows[:-1]] if rows.size else np.zeros(0, dtype=bool)
    gap[rows[first]] = values[first]
    nearest[rows[first]] = columns[first]
    return gap, nearest
