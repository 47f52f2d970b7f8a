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
