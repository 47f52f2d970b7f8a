"""The estimators under the module path of the first releases.

The methods live in modules of their own (``sorvane._graph``, ``sorvane._tree_cut``,
``sorvane._density``); import them from ``sorvane``. This module hands on the same objects, so
that code written against ``sorvane.estimators`` and estimators pickled by those releases (which
name their classes by this path) keep working.
"""

from ._density import DensityClustering, k_distance
from ._graph import GraphClustering
from ._tree_cut import TreeCutClustering, tree_cut_memory

__all__ = ["GraphClustering", "TreeCutClustering", "DensityClustering", "k_distance", "tree_cut_memory"]
