"""The nearest fitted sample, for ``predict``: one k-d tree per fitted estimator, built on first use;
and the choice of the exact k-nearest-neighbour search of the graph methods."""

import threading
import uuid

import numpy as np
from scipy.spatial import KDTree

from ._interrupts import BlockSizer, interrupts_deferred

__all__ = ["NearestFitted", "nearest_by_products", "nearest_in_pieces", "search_algorithm"]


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

# From this many features on, the nearest fitted sample by matrix products (see NearestFitted.query).
PRODUCTS_FROM_FEATURES = 32


def nearest_by_products(fitted, X, workers=1):
    """Distance to, and index of, the nearest row of ``fitted`` (float64 or float32) for every row of
    ``X`` (float64), Euclidean, by blocked matrix products with an exact decision.

    Both sides are centred on the fitted mean (distances do not change; the products' rounding,
    which grows with the rows' norms, shrinks). A pair's squared distance |q|^2 + |x|^2 - 2 q.x from
    the product lies within a bound of its rounding (sums of ``d`` terms in float64, four times
    over) of the true one; every fitted row whose lower bound does not exceed the row's least
    upper bound is a candidate, and candidates are decided by their distance summed from the
    differences. So the nearest is that of exact distances; at equal distances the lowest index.
    Tiles of 1024 x 2048 pairs keep Ctrl-C's wait short; BLAS runs on ``workers`` threads.
    """
    from threadpoolctl import threadpool_limits

    m = X.shape[0]
    best = np.full(m, np.inf)
    nearest = np.full(m, -1, dtype=np.intp)
    mean = fitted.mean(axis=0, dtype=np.float64)
    with threadpool_limits(workers, user_api="blas"), np.errstate(over="ignore", invalid="ignore"):
        for start in range(0, m, 32768):  # a bounded copy of the rows, centred
            stop = min(m, start + 32768)
            best[start:stop], nearest[start:stop] = _nearest_of_rows(fitted, X[start:stop], mean)
    return np.sqrt(best), nearest


def _nearest_of_rows(fitted, X, mean):
    """``nearest_by_products`` of some rows: their squared distance to, and index of, the nearest."""
    n, d = fitted.shape
    m = X.shape[0]
    rows_per_block, chunk = 1024, 2048  # a tile of 16 MB, about 0.1 s of products at 384 features
    slack_factor = 4 * 2 * (d + 5) * np.finfo(np.float64).eps
    # Rows [-2 (q - mean), 1] against [x - mean, |x - mean|^2 (1 - slack_factor)]: one product
    # gives |x|^2 - 2 q.x less the fitted row's share of the slack (see below).
    queries = np.empty((m, d + 1))
    np.subtract(X, mean, out=queries[:, :d])
    query_norms = np.einsum("ij,ij->i", queries[:, :d], queries[:, :d])
    queries[:, :d] *= -2.0
    queries[:, d] = 1.0
    reach = 2.0 * slack_factor * query_norms  # twice each row's share of the slack
    reach[~np.isfinite(reach)] = np.nan  # a row whose distances overflow has no candidate (an error)
    least = np.full(m, np.inf)
    best = np.full(m, np.inf)
    nearest = np.full(m, -1, dtype=np.intp)
    centred = np.empty((chunk, d + 1))
    for start in range(0, n, chunk):
        stop = min(n, start + chunk)
        block = centred[: stop - start]
        np.subtract(fitted[start:stop], mean, out=block[:, :d])
        norms = np.einsum("ij,ij->i", block[:, :d], block[:, :d])
        block[:, d] = norms * (1.0 - slack_factor)
        # With a row's share m of the slack, a pair's squared distance lies above its score plus
        # |q|^2 - m and below it plus |q|^2 + m + twice the largest fitted share (`spread`): a
        # fitted row is a candidate while its score is at most the least score plus spread, plus
        # 2 m (sums of non-negative terms, so rounding never drops the least).
        spread = 2.0 * slack_factor * norms.max()
        for q_start in range(0, m, rows_per_block):
            q_stop = min(m, q_start + rows_per_block)
            scores = queries[q_start:q_stop] @ block.T
            least[q_start:q_stop] = np.minimum(least[q_start:q_stop], scores.min(axis=1) + spread)
            rows, columns = np.nonzero(scores <= (least[q_start:q_stop] + reach[q_start:q_stop])[:, None])
            # Candidates decided at once, each row keeping its nearest so far (copies of one
            # sample are all candidates: the memory stays that of one tile).
            rows += q_start
            columns += start
            exact = np.empty(len(rows))
            for first in range(0, len(rows), 4096):
                difference = X[rows[first:first + 4096]] - fitted[columns[first:first + 4096]]
                exact[first:first + 4096] = np.einsum("ij,ij->i", difference, difference)
            order = np.lexsort((columns, exact, rows))
            order = order[np.r_[True, rows[order][1:] != rows[order][:-1]]] if len(order) else order
            rows, columns, exact = rows[order], columns[order], exact[order]
            nearer = exact < best[rows]  # ties keep the earlier chunk's, lower, index
            best[rows[nearer]] = exact[nearer]
            nearest[rows[nearer]] = columns[nearer]
    return best, nearest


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
    process does not build it again. Euclidean queries in many features need no tree (see ``query``).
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

    def _fitted(self):
        return self._tree.data if self._X is None else self._X

    def _by_products(self):
        return self._p == 2 and self._fitted().shape[1] >= PRODUCTS_FROM_FEATURES

    def prepare(self):
        """Build what the queries use (the tree, in few dimensions), before copies are sent out."""
        if not self._by_products():
            self.tree()

    def query(self, X, workers=1):
        """Row index of the nearest fitted sample for every row of ``X`` (a float64 matrix).

        In few dimensions (or for p other than 2) by the k-d tree, in pieces of about 0.1 s with
        Ctrl-C held back while a piece runs: the tree's query runs threads of its own (``workers``)
        and must not be left while they write. From ``PRODUCTS_FROM_FEATURES`` features on, where a
        tree visits nearly every sample, Euclidean queries go by matrix products instead
        (``nearest_by_products``): the same nearest sample wherever two fitted samples do not lie at
        equal distances from a row. A row whose distance to every fitted sample overflows (a row far
        outside the fitted samples' scale, e.g. 1e155 for p=2) is a ValueError.
        """
        fitted = self._fitted()
        if self._by_products():
            distances, nearest = nearest_by_products(fitted, X, workers)
        else:
            distances, nearest = nearest_in_pieces(self.tree(), X, p=self._p, workers=workers)
        far = np.flatnonzero(~np.isfinite(distances))
        if far.size:
            row = int(far[0])
            raise ValueError(
                f"X[{row}] is too far from the fitted samples for its distance to them to be computed (it "
                f"overflows): the row's largest magnitude is {np.max(np.abs(X[row])):.3g}, the fitted "
                f"samples' {np.max(np.abs(fitted)):.3g}; predict needs rows on the scale of the fitted data"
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
