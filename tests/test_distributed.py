"""Dask: predict on Dask arrays, the backend parameter and its errors.

The cluster is a LocalCluster of two worker processes on the loopback interface, started once for
the module and stopped at its end.
"""

import logging
import os
import subprocess
import sys
from pathlib import Path

import dask
import dask.array as da
import numpy as np
import pytest
import cloudpickle
from distributed import Client, LocalCluster, WorkerPlugin

import sorvane
from sorvane import DensityClustering, GraphClustering, TreeCutClustering
from sorvane import distributed as sorvane_distributed
from sorvane.algorithms.src.scale.binaries import neighbours
from sorvane.distributed import DaskBackend, resolve_backend

# The worker processes cannot import this file: what they run from it travels by value.
cloudpickle.register_pickle_by_value(sys.modules[__name__])


@pytest.fixture(scope="module")
def cluster():
    with LocalCluster(
        n_workers=2, threads_per_worker=1, processes=True, host="127.0.0.1", dashboard_address="127.0.0.1:0",
        silence_logs=logging.ERROR,
    ) as cluster:
        yield cluster


@pytest.fixture
def client(cluster):
    with Client(cluster) as client:
        yield client


class KillOnFirstRun(WorkerPlugin):
    """Ends its worker's process when a task whose key starts with ``prefix`` starts, the first time only
    (the marker file tells the restarted worker, and the other ones, that it has happened)."""

    def __init__(self, prefix, marker):
        self.prefix = prefix
        self.marker = str(marker)

    def transition(self, key, start, finish, *args, **kwargs):
        if finish != "executing" or not str(key).startswith(self.prefix):
            return
        try:
            os.close(os.open(self.marker, os.O_CREAT | os.O_EXCL))
        except FileExistsError:
            return
        os._exit(1)


@pytest.fixture
def kill_first(client, tmp_path):
    """``kill_first(prefix)``: the first task of that key prefix kills the worker running it."""
    markers = []

    def install(prefix):
        markers.append(tmp_path / f"killed-{len(markers)}")
        client.register_plugin(KillOnFirstRun(prefix, markers[-1]), name=f"kill-{len(markers)}")
        return markers[-1]

    yield install
    for number in range(1, len(markers) + 1):
        client.unregister_worker_plugin(f"kill-{number}")
    client.wait_for_workers(2, timeout=60)


@pytest.fixture(scope="module")
def fitted():
    """Two blobs with string classes, fitted by each method, and new points to predict."""
    rng = np.random.default_rng(5)
    X = np.vstack([rng.normal(size=(60, 3)), rng.normal(size=(60, 3)) + 6.0])
    y = np.full(120, "", dtype=object)
    y[:5] = "near"
    y[60:65] = "far"
    estimators = [GraphClustering(k=10), TreeCutClustering(), DensityClustering(min_samples=3)]
    for estimator in estimators:
        estimator.fit(X, y)
    return estimators, rng.normal(scale=4.0, size=(250, 3)) + 3.0


# ---- predict on a Dask array ------------------------------------------------------------------------------


@pytest.mark.parametrize("chunks", [(250, 3), (40, 3), (64, 1)], ids=["one-block", "row-blocks", "column-blocks"])
def test_predict_on_a_dask_array_matches_numpy(fitted, chunks):
    estimators, new = fitted
    for estimator in estimators:
        lazy = estimator.predict(da.from_array(new, chunks=chunks))
        assert isinstance(lazy, da.Array)
        assert lazy.dtype == estimator.labels_.dtype
        with dask.config.set(scheduler="sync"):
            np.testing.assert_array_equal(lazy.compute(), estimator.predict(new))


def test_predict_on_a_dask_array_of_precomputed_distances(fitted):
    from scipy.spatial.distance import cdist

    estimators, new = fitted
    X = estimators[0]._fit_X
    model = TreeCutClustering(metric="precomputed").fit(cdist(X, X), estimators[1].labels_)
    distances = cdist(new, X)
    lazy = model.predict(da.from_array(distances, chunks=(60, 50)))
    with dask.config.set(scheduler="sync"):
        np.testing.assert_array_equal(lazy.compute(), model.predict(distances))
    np.testing.assert_array_equal(model.predict(distances), estimators[1].predict(new))


def test_predict_on_a_dask_array_is_lazy_and_checks_each_block(fitted):
    estimator = fitted[0][0]
    new = fitted[1].copy()
    new[200, 1] = np.nan
    lazy = estimator.predict(da.from_array(new, chunks=(100, 3)))  # nothing read yet: no error
    with dask.config.set(scheduler="sync"):
        np.testing.assert_array_equal(lazy[:100].compute(), estimator.predict(new[:100]))
        with pytest.raises(ValueError, match="NaN"):
            lazy.compute()


@pytest.mark.parametrize(
    "array, message",
    [
        (da.zeros((10, 4), chunks=5), "4 features"),
        (da.zeros(10, chunks=5), "2D array"),
        (da.from_array(np.array([["a", "b", "c"]])), "numbers"),
    ],
    ids=["feature-count", "one-dimensional", "strings"],
)
def test_predict_on_a_dask_array_refuses_bad_shapes_up_front(fitted, array, message):
    with pytest.raises(ValueError, match=message):
        fitted[0][0].predict(array)


def test_predict_on_a_dask_array_on_the_cluster(fitted, client):
    estimators, new = fitted
    for estimator in estimators:
        lazy = estimator.predict(da.from_array(new, chunks=(50, 3)))
        np.testing.assert_array_equal(client.compute(lazy).result(), estimator.predict(new))


# ---- the backend parameter --------------------------------------------------------------------------------


def test_the_package_works_without_dask():
    code = (
        "import sys; sys.modules['dask'] = sys.modules['distributed'] = None\n"
        "import numpy as np, sorvane\n"
        "X = np.arange(40.0).reshape(20, 2); y = np.full(20, -1); y[0] = 0; y[-1] = 1\n"
        "model = sorvane.GraphClustering(k=3).fit(X, y)\n"
        "assert model.predict(X[:3]).tolist() == [0, 0, 0]\n"
        "assert not [m for m in sys.modules if m.startswith('dask') and sys.modules[m] is not None]\n"
    )
    # run beside the package under test (installed or in the source tree), so it imports that one
    subprocess.run([sys.executable, "-c", code], check=True, cwd=Path(sorvane.__file__).parent.parent)


def test_missing_dask_is_a_clear_error(monkeypatch):
    for name in [name for name in sys.modules if name == "distributed" or name.startswith("distributed.")]:
        monkeypatch.delitem(sys.modules, name)
    monkeypatch.setitem(sys.modules, "distributed", None)  # import distributed now fails
    from sorvane.distributed import resolve_backend

    with pytest.raises(ImportError, match=r"pip install 'sorvane\[dask\]'"):
        resolve_backend("dask")


# ---- the heavy stages as tasks ------------------------------------------------------------------------------


@pytest.fixture(scope="module")
def points():
    """400 samples in 4 dimensions without distance ties, 12 of them labeled in 3 classes."""
    rng = np.random.default_rng(11)
    X = np.vstack([rng.normal(size=(150, 4)), rng.normal(size=(150, 4)) + 3.0, rng.normal(size=(100, 4)) - 3.0])
    y = np.full(400, -1)
    y[[0, 1, 2, 3]] = 0
    y[[150, 151, 152, 153]] = 1
    y[[300, 301, 302, 303]] = 2
    return X, y


@pytest.mark.parametrize("algorithm", ["kd_tree", "brute"])
@pytest.mark.parametrize("rows_per_task", [None, 1, 37, 400])
def test_neighbour_search_by_row_blocks_matches_the_local_search(client, points, algorithm, rows_per_task):
    X, _ = points
    backend = resolve_backend(DaskBackend(client, rows_per_task=rows_per_task))
    indices, distances = sorvane_distributed.kneighbors(backend, X, 7, algorithm)
    expected = neighbours.kneighbors(X, 7, algorithm)
    np.testing.assert_array_equal(indices, expected[0])
    np.testing.assert_array_equal(distances, expected[1])


def test_a_task_error_is_the_local_exception(client, points):
    X = points[0].copy()
    X[123, 2] = np.nan
    with pytest.raises(ValueError) as local:
        neighbours.kneighbors(X, 5, "brute")
    with pytest.raises(type(local.value), match=f"^{local.value}$"):
        sorvane_distributed.kneighbors(resolve_backend(DaskBackend(client, rows_per_task=50)), X, 5, "brute")
    # Nothing of that fit stays on the cluster.
    assert not client.run_on_scheduler(lambda dask_scheduler: [key for key in dask_scheduler.tasks if "sorvane" in str(key)])


def test_a_worker_lost_during_the_search_changes_nothing(client, points, kill_first):
    X, _ = points
    marker = kill_first("sorvane-kneighbors")
    indices, distances = sorvane_distributed.kneighbors(resolve_backend(DaskBackend(client, rows_per_task=50)), X, 7, "kd_tree")
    assert marker.exists()  # a worker was killed
    expected = neighbours.kneighbors(X, 7, "kd_tree")
    np.testing.assert_array_equal(indices, expected[0])
    np.testing.assert_array_equal(distances, expected[1])
