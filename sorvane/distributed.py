"""The graph method's heavy stages on a Dask cluster, and ``predict`` on Dask arrays.

Dask (``dask`` and ``distributed``) is an optional extra: ``pip install 'sorvane[dask]'``. This module
imports it only when it is used, so the package works without it.
"""

import threading
import time

import numpy as np

from ._interrupts import interrupts_deferred

__all__ = ["DaskBackend", "predict_blocks"]

_INSTALL_HINT = "install the extra with: pip install 'sorvane[dask]' (it brings dask and distributed)"


def _import_distributed(parameter):
    try:
        import dask  # noqa: F401
        import distributed
    except ImportError as error:
        raise ImportError(f"{parameter} needs Dask, which is not installed: {_INSTALL_HINT}") from error
    return distributed


class DaskBackend:
    """Where and in which pieces :class:`~sorvane.GraphClustering` runs its heavy stages on Dask.

    ``GraphClustering(backend=...)`` also takes a ``distributed.Client`` or "dask" directly; this
    object adds the task sizes. With ``client=None`` it uses the current default client when the
    fit starts, so it can be cloned and pickled with the estimator.

    Parameters
    ----------
    client : distributed.Client or None, default=None
        The client whose cluster runs the tasks; None for the current default client.
    rows_per_task : int or None, default=None
        Query rows per nearest-neighbour task and vertices per informative-edge task; None picks
        one k-d tree task or four brute-force tasks per worker thread for the search, and four
        informative-edge tasks per worker thread.
    labels_per_task : int or None, default=None
        Labeled samples per informative-edge task; None gives every task all of them, which costs
        least in all (the selection walks a tree over them). A task that falls back to the
        exhaustive selection holds distances from the samples its vertices read to its labeled
        samples, about 128 MiB of them at a time.
    """

    def __init__(self, client=None, rows_per_task=None, labels_per_task=None):
        self.client = client
        self.rows_per_task = rows_per_task
        self.labels_per_task = labels_per_task

    def __repr__(self):
        return (
            f"DaskBackend(client={self.client!r}, rows_per_task={self.rows_per_task!r}, "
            f"labels_per_task={self.labels_per_task!r})"
        )


def _check_task_size(name, value):
    if value is None:
        return None
    if isinstance(value, (bool, np.bool_)) or not isinstance(value, (int, np.integer)):
        raise TypeError(f"{name} must be a positive integer or None, got {type(value).__name__}")
    if value < 1:
        raise ValueError(f"{name} must be a positive integer or None, got {value}")
    return int(value)


def resolve_backend(backend):
    """The ``DaskBackend`` with its client for the estimator parameter ``backend``; None for a local fit.

    Raises ImportError (with how to install the extra) when Dask is missing, ValueError when "dask"
    finds no running client, TypeError for anything but None, "dask", a client or a DaskBackend.
    """
    if backend is None:
        return None
    if isinstance(backend, str) and backend != "dask":
        raise ValueError(f"backend must be None, 'dask', a distributed.Client or a DaskBackend, got {backend!r}")
    if isinstance(backend, DaskBackend):
        client, rows, labels = backend.client, backend.rows_per_task, backend.labels_per_task
    elif isinstance(backend, str):
        client, rows, labels = None, None, None
    else:
        client, rows, labels = backend, None, None
    rows, labels = _check_task_size("rows_per_task", rows), _check_task_size("labels_per_task", labels)
    distributed = _import_distributed(f"backend={backend!r}")
    if client is None:
        try:
            client = distributed.default_client()
        except ValueError:
            raise ValueError(
                "backend='dask' uses the current Dask client, but there is none: create one first, e.g. "
                "distributed.Client('tcp://scheduler-host:8786'), or pass the client as backend"
            ) from None
    elif not isinstance(client, distributed.Client):
        raise TypeError(
            f"backend must be None, 'dask', a distributed.Client or a DaskBackend, got {type(client).__name__}"
        )
    return DaskBackend(client, rows, labels)


# ---- predict on a Dask array ----------------------------------------------------------------------------


class _NearestByDistance:
    """The nearest fitted sample where the rows are distances to the fitted samples (metric="precomputed")."""

    token = "precomputed"

    def query(self, distances):
        return np.argmin(distances, axis=1).astype(np.intp)


def _predict_block(block, fitted, n_features):
    from sklearn.utils import check_array

    nearest, labels = fitted
    block = check_array(block, dtype=np.float64, order="C")
    if block.shape[1] != n_features:  # pragma: no cover - checked on the whole array first
        raise ValueError(f"X has {block.shape[1]} features, but the estimator was fitted with {n_features}")
    return labels[nearest.query(block)]


def predict_blocks(estimator, X):
    """``estimator.predict`` on the Dask array ``X``: a lazy Dask array of labels, one block per row block.

    The fitted samples' k-d tree (where queries use one) is built once, here, and shipped to the
    workers with the task graph (as one piece of data, not once per block). Every block is checked (finite numbers) when computed.
    With ``metric="precomputed"`` the rows are distances to the fitted samples, and the nearest is
    the column of the smallest.
    """
    import dask
    import dask.array as da

    if X.ndim != 2:
        raise ValueError(f"Expected a 2D array, got a Dask array of {X.ndim} dimension(s)")
    n_features = estimator.n_features_in_
    if X.shape[1] != n_features:
        raise ValueError(
            f"X has {X.shape[1]} features, but {type(estimator).__name__} is expecting {n_features} features as input"
        )
    if X.dtype.kind not in "biuf":
        raise ValueError(f"X must hold numbers, got a Dask array of dtype {X.dtype}")
    if X.numblocks[1] != 1:
        X = X.rechunk({1: -1})
    if estimator._precomputed():
        nearest = _NearestByDistance()
    else:
        nearest = estimator._nearest_fitted
        nearest.prepare()
    # One graph key per fitted estimator (not a hash of the tree, which would cost a pass over it).
    fitted = dask.delayed((nearest, estimator.labels_), name=f"sorvane-fitted-{nearest.token}", traverse=False)
    dtype = estimator.labels_.dtype
    return da.map_blocks(
        _predict_block, X, fitted, n_features, drop_axis=1, dtype=dtype, meta=np.empty((0,), dtype=dtype)
    )


# ---- the graph method's heavy stages as Dask tasks ---------------------------------------------------------
#
# Both task functions are pure functions of their arguments, so Dask may run one again on another
# worker when the one running it is lost, with the same result.


def _kneighbors_rows(X, k, algorithm, start, stop):
    """Task: the k-nearest-neighbour tables of the rows [start, stop) of X."""
    from .algorithms.src.scale.binaries import neighbours

    return neighbours.kneighbors(X, k, algorithm, 1, start, stop)


def _informative_picks(X, indptr, neighbours, weights, labeled, vertices):
    """Task: the graph entries (one uint8 flag each) of the lists of ``vertices`` that the labeled
    samples ``labeled`` pick."""
    from .algorithms.src.scale.binaries import graph_stages

    return graph_stages.informative_picks(X, labeled, indptr, neighbours, weights, 1, vertices=vertices)


def _pieces(count, size):
    """[start, stop) ranges of ``size`` covering ``count``."""
    return [(start, min(count, start + size)) for start in range(0, count, size)]


# How often the tasks of a stage are sent again after the cluster lost the data they read.
_DATA_LOSSES_ALLOWED = 3
# How often data is scattered again when a worker is lost while it is sent (the client then sees
# a closed connection, an OSError), and the pause before each new try, for the cluster to notice.
_SCATTER_TRIES = 5
_SCATTER_PAUSE = 0.5


class DaskFit:
    """The Dask side of one fit: the data scattered once, the heavy stages as tasks, all released at the end.

    Use as a context manager. Leaving it cancels whatever is still pending and releases the data held
    on the workers: after success, after a task error (the other tasks need not finish) and on Ctrl-C
    (KeyboardInterrupt while waiting for tasks).

    A task whose worker is lost is run again by Dask. The scattered data is copied to every worker,
    but the cluster may later drop copies that no waiting task needs, so losing a worker can lose
    the data itself; then it is scattered again and the unfinished tasks are sent again.
    """

    def __init__(self, backend):
        import uuid

        self.client = backend.client
        self.backend = backend
        self.token = uuid.uuid4().hex[:12]
        self.futures = []
        self._shared = {}  # name -> (value, future)
        self._scatters = 0

    def __enter__(self):
        return self

    def __exit__(self, exc_type, exc, traceback):
        self.close(wait=exc_type is not KeyboardInterrupt)

    def close(self, wait=True):
        """Cancel the fit's pending tasks and release its data on the cluster.

        With ``wait=False`` (on Ctrl-C) the cancellation is sent from a background thread, so that the
        KeyboardInterrupt reaches the caller at once.
        """
        futures, self.futures, self._shared = self.futures, [], {}
        if not futures:
            return
        if wait:
            self.client.cancel(futures)
        else:
            threading.Thread(target=self.client.cancel, args=(futures,), name="sorvane-cancel", daemon=True).start()

    def _threads(self):
        """Worker threads of the cluster (at least 1)."""
        return max(1, sum(self.client.nthreads().values()))

    def _share(self, name, value):
        """Make ``value`` available to the tasks under ``name`` (scattered at the first use)."""
        if name not in self._shared:
            self._shared[name] = (value, None)

    def _scattered(self, names):
        """Futures of the shared values ``names``, each copied once to every worker (again if it was lost)."""
        futures = []
        for name in names:
            value, future = self._shared[name]
            if future is None or future.status != "finished":
                future = self._scatter(name, value)
                self.futures.append(future)
                self._shared[name] = (value, future)
            futures.append(future)
        return futures

    def _scatter(self, name, value):
        """``value`` copied to every worker under a key of this fit's own (so that two fits of the same
        data never share, and cancel, each other's copies); sent again when a worker is lost while
        it is being sent."""
        for attempt in range(_SCATTER_TRIES):
            self._scatters += 1
            key = f"sorvane-data-{name}-{self.token}-{self._scatters}"
            try:
                return self.client.scatter({key: value}, broadcast=True)[key]
            except OSError:  # CommClosedError and the like: a worker went away during the transfer
                if attempt == _SCATTER_TRIES - 1:
                    raise
                time.sleep(_SCATTER_PAUSE * (attempt + 1))
        raise AssertionError("unreachable")  # pragma: no cover

    def _run(self, stage, function, shared, pieces, receive, progress=None):
        """One task ``function(*shared values, *piece)`` per piece; ``receive(position, result)`` as each completes.

        Results are handed over in completion order and released at once, so the client holds one of
        them at a time beside what ``receive`` keeps. The first task error is raised here, as the
        task raised it; ``progress(done, total)`` is called every 2 s.
        """
        from distributed import as_completed
        from distributed.client import FutureCancelledError

        pending = dict(enumerate(pieces))
        done, total, last_report = 0, len(pieces), time.monotonic()
        for attempt in range(_DATA_LOSSES_ALLOWED + 1):
            arguments = self._scattered(shared)
            positions = list(pending)
            with interrupts_deferred():  # every submitted task is in self.futures, to be cancelled
                submitted = self.client.map(
                    function,
                    *([argument] * len(positions) for argument in arguments),
                    *zip(*(pending[position] for position in positions)),
                    key=[f"sorvane-{stage}-{self.token}-{position}-{attempt}" for position in positions],
                    pure=False,
                )
                self.futures.extend(submitted)
            futures = dict(zip(submitted, positions))
            for future in as_completed(futures):
                try:
                    result = future.result()  # a task's error is raised here
                except FutureCancelledError:
                    if attempt == _DATA_LOSSES_ALLOWED:
                        raise
                    continue  # its data was lost: sent again below
                position = futures[future]
                receive(position, result)
                del pending[position]
                future.release()
                done += 1
                if progress is not None and time.monotonic() - last_report >= 2.0:
                    last_report = time.monotonic()
                    progress(done, total)
            if not pending:
                return

    def kneighbors(self, X, k, algorithm, progress=None):
        """The k-nearest-neighbour tables of ``X``, as ``neighbours.kneighbors`` gives them, by row blocks.

        A k-d tree search builds its tree in every task, so by default there is one task per worker
        thread; a brute-force search is split into four per thread.
        """
        n = X.shape[0]
        size = self.backend.rows_per_task
        if size is None:
            size = -(-n // (self._threads() * (1 if algorithm == "kd_tree" else 4)))
        pieces = _pieces(n, max(1, size))
        self._share("samples", X)
        indices = np.empty((n, k), dtype=np.int64)
        distances = np.empty((n, k), dtype=np.float32)

        def receive(position, result):
            start, stop = pieces[position]
            indices[start:stop], distances[start:stop] = result

        self._run(
            "kneighbors", _kneighbors_rows, ["samples"], [(k, algorithm, start, stop) for start, stop in pieces],
            receive, progress,
        )
        return indices, distances

    def informative_edges(self, X, labeled, indptr, neighbours, weights, k, progress=None):
        """``graph_stages.informative_edges`` of the graph in compressed rows, by blocks of vertices
        and of labeled samples.

        Each task returns the picks of one block of vertices (consecutive in the graph's visiting
        order, so that a block's vertices share their neighbours) for one block of ``labeled``
        (rows of labeled samples); the client ORs them as they come and
        ``graph_stages.informative_merge`` builds the kept pair from them, as the local call does.
        By default every task takes all labeled samples (the selection's tree over them serves a
        vertex at a cost that grows slowly with their number, so splitting them multiplies the
        work) and there are about four blocks of vertices per worker thread.
        """
        from .algorithms.src.scale.binaries import graph_stages

        vertices = indptr.shape[0] - 1
        rows = self.backend.rows_per_task
        if rows is None:
            rows = -(-vertices // (self._threads() * 4))
        labels = self.backend.labels_per_task or max(1, labeled.shape[0])
        self._share("samples", X)
        self._share("indptr", indptr)
        self._share("neighbours", neighbours)
        self._share("weights", weights)
        picks = np.zeros(neighbours.shape[0], dtype=np.uint8)

        def receive(position, result):
            np.bitwise_or(picks, result, out=picks)

        order = graph_stages.visiting_order(indptr, neighbours)
        label_blocks = [np.ascontiguousarray(labeled[start:stop]) for start, stop in _pieces(labeled.shape[0], labels)]
        vertex_blocks = [order[start:stop] for start, stop in _pieces(vertices, max(1, rows))]
        self._run(
            "informative", _informative_picks, ["samples", "indptr", "neighbours", "weights"],
            [(block, listed) for block in label_blocks for listed in vertex_blocks],
            receive, progress,
        )
        return graph_stages.informative_merge(picks, indptr, neighbours, weights, k)


def kneighbors(backend, X, k, algorithm, progress=None):
    """``DaskFit.kneighbors`` in a fit of its own: the tables of ``X`` from row-block tasks."""
    with DaskFit(backend) as fit:
        return fit.kneighbors(X, k, algorithm, progress)
