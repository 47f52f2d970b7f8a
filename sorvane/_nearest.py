"""The nearest fitted sample, for ``predict``: one k-d tree per fitted estimator, built on first use;
and the choice of the exact k-nearest-neighbour search of the graph methods."""

import threading
import uuid

import numpy as np
from scipy.spatial import KDTree

from ._interrupts import BlockSizer, interrupts_deferred

__all__ = ["NearestFitted", "nearest_in_pieces", "search_algorithm"]


def nearest_in_pieces(tree, X, p=2, workers=1):
    """``tree.query(X, k=1, p=p, workers=workers)`` of a SciPy k-d tree, as (distances, indices), in
    pieces of about 0.1 s with Ctrl-C held back while one runs: with ``workers`` other than 1 the
    query runs threads of its own, which go on writing when KeyboardInterrupt ends the call (and
    the process then dies with SIGSEGV). The pieces change nothing of the result."""
    distances = np.empty(X.shape[0], dtype=np.float64)
    nearest = np.empty(X.shape[0], dtype=np.intp)
    with interrupts_deferred() as deliver:
        for start, stop in BlockSizer().pieces(X.shape[0]):
            distances[start:stop], nearest[start:stop] = tree.query(X[start:stop], k=1, p=p, workers=workers)
            deliver()
    return distances, nearest

SEARCH_ALGORITHMS = ("auto", "kd_tree", "brute")


def search_algorithm(algorithm, n_samples, n_features):
    """The neighbour search ``algorithm`` (checked) for data of this shape, with "auto" resolved to
    the faster exact search, from measured crossovers.

    Seconds for k=10 on make_blobs data (10 centres), 2 threads, kd_tree / brute (a busy
    machine: only the ratios count): n=20000: d=3 0.07/0.16, d=4 0.09/0.15, d=5 0.12/0.17,
    d=6 0.17/0.21; n=100000: d=3 0.36/1.20, d=4 0.86/1.69, d=5 1.81/1.69, d=6 2.83/1.74,
    d=8 4.9/2.0, d=16 9.9/2.9; n=300000: d=6 16.6/7.7; n=1000000: d=3 5.1/44.6, d=4 15.1/51.9,
    d=5 26.3/59.2.
    """
    if not isinstance(algorithm, str) or algorithm not in SEARCH_ALGORITHMS:
        raise ValueError(f"algorithm must be one of 'auto', 'kd_tree', 'brute', got {algorithm!r}")
    if algorithm != "auto":
        return algorithm
    if n_features <= 4 or (n_features == 5 and n_samples > 100000):
        return "kd_tree"
    return "brute"


def search_seed(random_state):
    """The seed of the approximate search (a non-negative int32) drawn from an estimator's
    ``random_state``."""
    from sklearn.utils import check_random_state

    return int(check_random_state(random_state).randint(np.iinfo(np.int32).max))


def reads_float32(algorithm, X):
    """Whether the neighbour search ``algorithm`` (unchecked) reads float32 samples as they are for
    ``X`` (not yet checked): the approximate search and the brute force do, with the neighbours of
    float64 samples of the same values; the k-d tree takes float64 samples."""
    if not isinstance(algorithm, str):
        return False
    if algorithm == "approximate":
        return True
    shape = np.shape(X) if hasattr(X, "shape") else ()
    if algorithm not in SEARCH_ALGORITHMS or len(shape) != 2:
        return False
    return search_algorithm(algorithm, *shape) == "brute"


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
        """Row index of the nearest fitted sample for every row of ``X`` (a float64 matrix).

        The rows are queried in pieces of about 0.1 s, with Ctrl-C held back while a piece runs:
        the tree's query runs threads of its own (``workers``) and must not be left while they
        write. A row whose distance to every fitted sample overflows (a row far outside the fitted
        samples' scale, e.g. 1e155 for p=2) is a ValueError.
        """
        tree = self.tree()
        distances, nearest = nearest_in_pieces(tree, X, p=self._p, workers=workers)
        far = np.flatnonzero(~np.isfinite(distances))
        if far.size:
            row = int(far[0])
            raise ValueError(
                f"X[{row}] is too far from the fitted samples for its distance to them to be computed (it "
                f"overflows): the row's largest magnitude is {np.max(np.abs(X[row])):.3g}, the fitted "
                f"samples' {np.max(np.abs(tree.data)):.3g}; predict needs rows on the scale of the fitted data"
            )
        return nearest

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
