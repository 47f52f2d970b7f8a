"""The graph method's heavy stages on a Dask cluster, and ``predict`` on Dask arrays.

Dask (``dask`` and ``distributed``) is an optional extra: ``pip install 'sorvane[dask]'``. This module
imports it only when it is used, so the package works without it.
"""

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
    return DaskBackend(
        client, _check_task_size("rows_per_task", rows), _check_task_size("labels_per_task", labels)
    )


# ---- predict on a Dask array ----------------------------------------------------------------------------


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
    nearest = estimator._nearest_fitted
    nearest.tree()
    # One graph key per fitted estimator (not a hash of the tree, which would cost a pass over it).
    fitted = dask.delayed((nearest, estimator.labels_), name=f"sorvane-fitted-{nearest.token}", traverse=False)
    dtype = estimator.labels_.dtype
    return da.map_blocks(
        _predict_block, X, fitted, n_features, drop_axis=1, dtype=dtype, meta=np.empty((0,), dtype=dtype)
    )
