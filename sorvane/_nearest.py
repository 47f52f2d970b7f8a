"""The nearest fitted sample, for ``predict``: one k-d tree per fitted estimator, built on first use."""

import threading
import uuid

import numpy as np
from scipy.spatial import KDTree

__all__ = ["NearestFitted"]


class NearestFitted:
    """Finds, for new rows, the nearest of the fitted samples in a Minkowski distance of power ``p``.

    The tree is built on the first query and kept, so repeated ``predict`` calls (and the blocks of
    a lazy ``predict``) share one build. Pickling keeps a built tree, so a copy sent to a worker
    process does not build it again.
    """

    def __init__(self, X, p):
        self._X = X
        self._p = p
        self._tree = None
        self._lock = threading.Lock()
        self.token = uuid.uuid4().hex  # names this fitted state in task graphs

    def tree(self):
        """The k-d tree of the fitted samples (built here on the first call)."""
        if self._tree is None:
            with self._lock:
                if self._tree is None:
                    self._tree = KDTree(self._X)
        return self._tree

    def query(self, X, workers=1):
        """Row index of the nearest fitted sample for every row of ``X`` (a float64 matrix)."""
        _, nearest = self.tree().query(X, k=1, p=self._p, workers=workers)
        return np.asarray(nearest, dtype=np.intp)

    def __getstate__(self):
        state = self.__dict__.copy()
        del state["_lock"]
        if state["_tree"] is not None:
            state["_X"] = None  # the tree holds the samples
        return state

    def __setstate__(self, state):
        self.__dict__.update(state)
        if self._X is None:
            self._X = self._tree.data
        self._lock = threading.Lock()
