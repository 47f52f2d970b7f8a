"""sorvane: semi-supervised clustering with a compiled core.

Four methods complete a partial labelling (-1 marks an unlabeled sample): a graph method
(family ``velmar``) and Poisson learning on the k-nearest-neighbour graph, a tree-cut method
(``treleck``) and a density method (``quorim``). The compiled kernels live in
``sorvane.algorithms.src.<family>.binaries``.
"""

from typing import TYPE_CHECKING

from ._version import __version__

__all__ = ["GraphClustering", "PoissonClustering", "TreeCutClustering", "DensityClustering", "AutoClustering",
           "LabeledHoldout", "k_distance", "tree_cut_memory", "__version__"]

# Public name -> the module that defines it.
_PUBLIC = {
    "GraphClustering": "_graph",
    "PoissonClustering": "_poisson",
    "TreeCutClustering": "_tree_cut",
    "tree_cut_memory": "_tree_cut",
    "DensityClustering": "_density",
    "k_distance": "_density",
    "AutoClustering": "model_selection",
    "LabeledHoldout": "model_selection",
}

if TYPE_CHECKING:
    from ._density import DensityClustering, k_distance
    from ._graph import GraphClustering
    from ._poisson import PoissonClustering
    from ._tree_cut import TreeCutClustering, tree_cut_memory
    from .model_selection import AutoClustering, LabeledHoldout


def __getattr__(name):
    # The estimators pull in SciPy and scikit-learn: load them on first use only, so that importing
    # a compiled module (which imports this package first) stays light.
    if name in _PUBLIC:
        import importlib

        return getattr(importlib.import_module(f".{_PUBLIC[name]}", __name__), name)
    raise AttributeError(f"module {__name__!r} has no attribute {name!r}")


def __dir__():
    return sorted([*globals(), *_PUBLIC])
