"""Dask: predict on Dask arrays, the backend parameter and its errors.

The cluster is a LocalCluster of two worker processes on the loopback interface, started once for
the module and stopped at its end.
"""

import logging
import os
import signal
import subprocess
import sys
import threading
import time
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

# Worker processes do not start with the sanitizer runtimes preloaded; the native code these tasks run
# is exercised under the sanitizers by the modules' own tests, and this file runs in every plain test run.
pytestmark = pytest.mark.skipif(bool(os.environ.get("SORVANE_SANITIZED")),
                                reason="Dask worker processes cannot start under the sanitizer runtimes")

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
    """Ends its worker's process when a key starting with ``prefix`` enters ``state`` ("executing": a
    task starts; "memory": data arrives, e.g. while it is scattered), the first time only (the marker
    file tells the restarted worker, and the other ones, that it has happened)."""

    def __init__(self, prefix, marker, state="executing"):
        self.prefix = prefix
        self.marker = str(marker)
        self.state = state

    def transition(self, key, start, finish, *args, **kwargs):
        if finish != self.state or not str(key).startswith(self.prefix):
            return
        try:
            os.close(os.open(self.marker, os.O_CREAT | os.O_EXCL))
        except FileExistsError:
            return
        os._exit(1)


@pytest.fixture
def kill_first(client, tmp_path):
    """``kill_first(prefix, state="executing")``: the first key of that prefix to enter ``state`` kills
    the worker holding it."""
    markers = []

    def install(prefix, state="executing"):
        markers.append(tmp_path / f"killed-{len(markers)}")
        client.register_plugin(KillOnFirstRun(prefix, markers[-1], state), name=f"kill-{len(markers)}")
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


@pytest.mark.parametrize(
    "backend, error, message",
    [
        ("spark", ValueError, "backend must be None, 'dask'"),
        (42, TypeError, "backend must be None, 'dask'.* got int"),
        ("dask", ValueError, "there is none: create one first"),
        (DaskBackend(rows_per_task=0), ValueError, "rows_per_task must be a positive integer"),
        (DaskBackend(labels_per_task=2.5), TypeError, "labels_per_task must be a positive integer"),
    ],
    ids=["unknown-name", "wrong-type", "no-client", "zero-rows", "fractional-labels"],
)
def test_backend_is_checked_before_any_work(backend, error, message, monkeypatch):
    from sorvane import _graph

    monkeypatch.setattr(_graph, "neighbours", None)  # any work would fail differently
    X = np.arange(20.0).reshape(10, 2)
    with pytest.raises(error, match=message):
        GraphClustering(k=3, backend=backend).fit(X, [0] + [-1] * 9)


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
@pytest.mark.parametrize("rows_per_task", [None, 7, 37, 400])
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
    assert not client.run_on_scheduler(_sorvane_tasks)


def test_a_worker_lost_during_the_search_changes_nothing(client, points, kill_first):
    X, _ = points
    marker = kill_first("sorvane-kneighbors")
    indices, distances = sorvane_distributed.kneighbors(resolve_backend(DaskBackend(client, rows_per_task=50)), X, 7, "kd_tree")
    assert marker.exists()  # a worker was killed
    expected = neighbours.kneighbors(X, 7, "kd_tree")
    np.testing.assert_array_equal(indices, expected[0])
    np.testing.assert_array_equal(distances, expected[1])


def _lists(graph):
    return [values.tolist() for values in graph.to_numpy_all()]


@pytest.mark.parametrize("rows_per_task, labels_per_task", [(None, None), (37, None), (None, 1), (150, 5)])
def test_informative_edges_by_blocks_match_the_local_selection(client, points, rows_per_task, labels_per_task):
    from sorvane.algorithms.src.scale.binaries import graph_stages

    X, y = points
    graph = neighbours.mutual_graph(*neighbours.kneighbors(X, 7, "kd_tree"))
    labeled = X[y >= 0]
    expected = graph_stages.informative_edges(X, labeled, *graph, 7)
    backend = DaskBackend(client, rows_per_task=rows_per_task, labels_per_task=labels_per_task)
    with sorvane_distributed.DaskFit(resolve_backend(backend)) as fit:
        kept = fit.informative_edges(X, labeled, *graph, 7)
    assert _lists(kept[0]) == _lists(expected[0])
    assert _lists(kept[1]) == _lists(expected[1])


@pytest.fixture(scope="module")
def local_labels(points):
    X, y = points
    return GraphClustering(k=7).fit(X, y).labels_


@pytest.mark.parametrize(
    "rows_per_task, labels_per_task", [(None, None), (64, 5), (400, 1), (1000, 1000)],
    ids=["default", "small-blocks", "one-label-each", "one-task-each"],
)
def test_a_fit_on_the_cluster_gives_the_local_labels(client, points, local_labels, rows_per_task, labels_per_task):
    X, y = points
    backend = DaskBackend(client, rows_per_task=rows_per_task, labels_per_task=labels_per_task)
    for algorithm in ["kd_tree", "brute"]:
        model = GraphClustering(k=7, algorithm=algorithm, backend=backend).fit(X, y)
        np.testing.assert_array_equal(model.labels_, local_labels)


def test_a_fit_on_one_worker_of_two_threads_and_on_the_default_client(points, local_labels):
    X, y = points
    with LocalCluster(n_workers=1, threads_per_worker=2, processes=False, dashboard_address="127.0.0.1:0") as cluster:
        with Client(cluster) as client:
            np.testing.assert_array_equal(GraphClustering(k=7, backend=client).fit(X, y).labels_, local_labels)
            np.testing.assert_array_equal(GraphClustering(k=7, backend="dask").fit(X, y).labels_, local_labels)


@pytest.mark.parametrize("stage", ["sorvane-kneighbors", "sorvane-informative"])
def test_a_worker_lost_mid_fit_changes_nothing(client, points, local_labels, kill_first, stage):
    X, y = points
    marker = kill_first(stage)
    model = GraphClustering(k=7, backend=DaskBackend(client, rows_per_task=100, labels_per_task=3)).fit(X, y)
    assert marker.exists()
    np.testing.assert_array_equal(model.labels_, local_labels)


@pytest.mark.parametrize(
    "kills",
    [
        [("sorvane-data-samples", "memory")],
        [("sorvane-data-samples", "memory"), ("sorvane-kneighbors", "executing"),
         ("sorvane-data-neighbours", "memory"), ("sorvane-informative", "executing")],
    ],
    ids=["while-scattering", "four-kills"],
)
def test_workers_lost_again_and_again_change_nothing(client, points, local_labels, kill_first, kills):
    # A worker killed while the data is sent to it ends the client's scatter with a closed connection.
    X, y = points
    markers = [kill_first(prefix, state) for prefix, state in kills]
    model = GraphClustering(k=7, backend=DaskBackend(client, rows_per_task=100, labels_per_task=3)).fit(X, y)
    assert all(marker.exists() for marker in markers)
    np.testing.assert_array_equal(model.labels_, local_labels)


def _sorvane_tasks(dask_scheduler):
    return [key for key in dask_scheduler.tasks if "sorvane" in str(key)]


def test_ctrl_c_stops_the_fit_and_cancels_its_tasks(client):
    # Thousands of one-row tasks: the fit runs for seconds, while each task is short, so the workers
    # are free again as soon as the rest is cancelled.
    X = np.random.default_rng(2).normal(size=(3000, 4))
    y = np.full(3000, -1)
    y[:3] = [0, 1, 2]
    model = GraphClustering(k=5, algorithm="brute", backend=DaskBackend(client, rows_per_task=1))
    sent = []

    def interrupt():
        sent.append(time.monotonic())
        os.kill(os.getpid(), signal.SIGINT)

    timer = threading.Timer(1.0, interrupt)
    timer.start()
    try:
        with pytest.raises(KeyboardInterrupt):
            model.fit(X, y)
        reaction = time.monotonic() - sent[0]
    finally:
        timer.cancel()
    assert reaction < 0.5, f"KeyboardInterrupt came {reaction:.2f} s after SIGINT"
    deadline = time.monotonic() + 10
    while client.run_on_scheduler(_sorvane_tasks) and time.monotonic() < deadline:
        time.sleep(0.05)
    assert not client.run_on_scheduler(_sorvane_tasks)
