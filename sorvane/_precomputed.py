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
