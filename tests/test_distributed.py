"""Dask: predict on Dask arrays, the backend parameter and its errors.

The cluster is a LocalCluster of two worker processes on the loopback interface, started once for
the module and stopped at its end.
"""

import logging
import subprocess
import sys

import dask
import dask.array as da
import numpy as np
import pytest
from distributed import Client, LocalCluster

from sorvane import DensityClustering, GraphClustering, TreeCutClustering


@pytest.fixture(scope="module")
def cluster():
    with LocalCluster(
        n_workers=2, threads_per_worker=1, processes=True, host="127.0.0.1", dashboard_address=None,
        silence_logs=logging.ERROR,
    ) as cluster:
        yield cluster


@pytest.fixture
def client(cluster):
    with Client(cluster) as client:
        yield client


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
    subprocess.run([sys.executable, "-c", code], check=True)


def test_missing_dask_is_a_clear_error(monkeypatch):
    for name in [name for name in sys.modules if name == "distributed" or name.startswith("distributed.")]:
        monkeypatch.delitem(sys.modules, name)
    monkeypatch.setitem(sys.modules, "distributed", None)  # import distributed now fails
    from sorvane.distributed import resolve_backend

    with pytest.raises(ImportError, match=r"pip install 'sorvane\[dask\]'"):
        resolve_backend("dask")
