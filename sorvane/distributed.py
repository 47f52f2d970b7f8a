"""The graph method's heavy stages on a Dask cluster, and ``predict`` on Dask arrays.

Dask (``dask`` and ``distributed``) is an optional extra: ``pip install 'sorvane[dask]'``. This module
imports it only when it is used, so the package works without it.
"""

import time

import numpy as np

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
        Query rows per nearest-neighbour task; None picks about four tasks per worker thread.
    labels_per_task : int or None, default=None
        Labeled samples per informative-edge task; None picks about four tasks per worker thread.
        A task holds distances from every sample to its labeled samples, so this bounds the
        memory each task needs.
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

    The fitted samples' k-d tree is built once, here, and shipped to the workers with the task graph
    (as one piece of data, not once per block). Every block is checked (finite numbers) when computed.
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
        nearest.tree()
    # One graph key per fitted estimator (not a hash of the tree, which would cost a pass over it).
    fitted = dask.delayed((nearest, estimator.labels_), name=f"sorvane-fitted-{nearest.token}", traverse=False)
    dtype = estimator.labels_.dtype
    return da.map_blocks(
        _predict_block, X, fitted, n_features, drop_axis=1, dtype=dtype, meta=np.empty((0,), dtype=dtype)
    )


# ---- the graph method's heavy stages as Dask tasks ---------------------------------------------------------


def _kneighbors_rows(X, k, algorithm, start, stop):
    """Task: the k-nearest-neighbour tables of the rows [start, stop) of X (a pure function of its inputs)."""
    from .algorithms.src.scale.binaries import neighbours

    return neighbours.kneighbors(X, k, algorithm, 1, start, stop)


class _FitTasks:
    """The Dask side of one fit: its scattered data and its tasks, all released when the fit ends.

    Leaving the ``with`` block cancels whatever is still pending: after a task error (the others need
    not finish), on Ctrl-C (KeyboardInterrupt while waiting) and after success (releasing the data
    held on the workers).
    """

    def __init__(self, backend):
        import uuid

        self.client = backend.client
        self.backend = backend
        self.token = uuid.uuid4().hex[:12]
        self.futures = []

    def __enter__(self):
        return self

    def __exit__(self, *exc_info):
        if self.futures:
            self.client.cancel(self.futures)
            self.futures = []

    def threads(self):
        """Worker threads of the cluster (at least 1)."""
        return max(1, sum(self.client.nthreads().values()))

    def scatter(self, value):
        """``value`` copied to every worker once; the tasks take the returned future as an argument."""
        # hash=False: a key of this fit's own, so that two fits of the same data never share (and
        # cancel) each other's copies.
        future = self.client.scatter(value, broadcast=True, hash=False)
        self.futures.append(future)
        return future

    def run(self, stage, function, pieces, progress=None, receive=None):
        """One task ``function(*piece)`` per piece; ``receive(position, result)`` as each one completes.

        Results are handed over in completion order and released at once, so the client holds one of
        them at a time beside what ``receive`` keeps. The first task error is raised here, as the
        task raised it; ``progress(done, total)`` is called every 2 s.
        """
        from distributed import as_completed

        futures = [
            self.client.submit(function, *piece, key=f"sorvane-{stage}-{self.token}-{position}", pure=False)
            for position, piece in enumerate(pieces)
        ]
        self.futures.extend(futures)
        position_of = {future.key: position for position, future in enumerate(futures)}
        done, total, last_report = 0, len(futures), time.monotonic()
        for future in as_completed(futures):
            if future.status == "error":
                future.result()  # raises the task's exception
            receive(position_of[future.key], future.result())
            future.release()
            done += 1
            if progress is not None and time.monotonic() - last_report >= 2.0:
                last_report = time.monotonic()
                progress(done, total)


def _pieces(count, size):
    """[start, stop) ranges of ``size`` covering ``count``."""
    return [(start, min(count, start + size)) for start in range(0, count, size)]


def kneighbors(backend, X, k, algorithm, progress=None):
    """The k-nearest-neighbour tables of ``X`` (as ``neighbours.kneighbors`` gives them), row blocks as Dask tasks.

    X goes to every worker once. A k-d tree search builds its tree in every task, so by default there
    is one task per worker thread; a brute-force search splits into four per thread.
    """
    n = X.shape[0]
    with _FitTasks(backend) as tasks:
        size = backend.rows_per_task
        if size is None:
            per_thread = 1 if algorithm == "kd_tree" else 4
            size = -(-n // (tasks.threads() * per_thread))
        pieces = _pieces(n, max(1, size))
        shared = tasks.scatter(X)
        indices = np.empty((n, k), dtype=np.int64)
        distances = np.empty((n, k), dtype=np.float32)

        def receive(position, result):
            start, stop = pieces[position]
            indices[start:stop], distances[start:stop] = result

        tasks.run(
            "kneighbors", _kneighbors_rows, [(shared, k, algorithm, start, stop) for start, stop in pieces],
            progress, receive,
        )
    return indices, distances
