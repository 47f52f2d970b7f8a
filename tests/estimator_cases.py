"""The estimators as the shared tests build them, and the data they share."""

import numpy as np

from sorvane import DensityClustering, GraphClustering, PoissonClustering, TreeCutClustering

ESTIMATORS = {
    "graph": lambda: GraphClustering(k=5),
    "poisson": lambda: PoissonClustering(k=5),
    "tree": lambda: TreeCutClustering(),
    "density": lambda: DensityClustering(min_samples=4),
}
# The modules that hold each method's estimator, with the compiled kernels they call.
METHOD_MODULES = ("sorvane._graph", "sorvane._poisson", "sorvane._tree_cut", "sorvane._density")


def three_blobs():
    """Three tight, well-separated blobs of 30 samples; three given labels per blob."""
    rng = np.random.default_rng(7)
    centers = np.array([[0.0, 0.0], [10.0, 0.0], [0.0, 10.0]])
    y = np.repeat(np.arange(3), 30)
    X = centers[y] + rng.normal(scale=0.7, size=(90, 2))
    partial = np.full(90, -1)
    for c in range(3):
        partial[np.flatnonzero(y == c)[:3]] = c
    return X, y, partial


class _NoKernel:
    def __getattr__(self, name):
        raise AssertionError(f"kernel {name} called although the input is invalid")


def forbid_kernels(monkeypatch):
    """Make every compiled kernel that an estimator module calls fail the test."""
    import importlib

    for name in METHOD_MODULES:
        module = importlib.import_module(name)
        for kernel in ("nearmesh", "neighbours", "graph_stages", "velmar_bfs", "velmar_connect", "treleck_mst",
                       "treleck_core", "quorim_core", "quorim_postprocess", "tree_stages", "density_stages",
                       "poisson_stages"):
            if hasattr(module, kernel):
                monkeypatch.setattr(module, kernel, _NoKernel())
