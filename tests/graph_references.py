"""Straightforward references for the graph method's stages, shared by the tests of the kernels
and of their parallel counterparts."""

import numpy as np
from scipy.spatial import distance


def keep_both_ways(out_c, out_w, i, v, x):
    """The edge i-v with weight x, in list i and list v, each unless already there."""
    if v not in out_c[i]:
        out_c[i].append(v)
        out_w[i].append(x)
    if i not in out_c[v]:
        out_c[v].append(i)
        out_w[v].append(x)


def numpy_informative_edges(data, labeled, connections, weights, n):
    """The same rule with the whole distance matrix, in NumPy: per vertex and labeled sample, the
    first position of the smallest finite float32 sum; picked positions added in ascending order."""
    D = distance.cdist(np.asarray(data, np.float64), np.asarray(labeled, np.float64)).astype(np.float32)
    out_c = [[] for _ in range(n)]
    out_w = [[] for _ in range(n)]
    for i in range(n):
        neighbours = np.asarray(connections[i], np.int64)
        if not len(neighbours) or not D.shape[1]:
            continue
        w = np.asarray(weights[i][: len(neighbours)], np.float32)
        sums = D[neighbours] + w[:, None]
        sums[np.isnan(sums)] = np.inf
        finite = sums.min(axis=0) < np.inf
        for p in np.unique(sums.argmin(axis=0)[finite]).tolist():
            keep_both_ways(out_c, out_w, i, int(neighbours[p]), float(w[p]))
    return out_c, out_w
