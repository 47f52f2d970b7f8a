import os
import sys
import threading
import time

import numpy as np
import pytest
from sklearn.datasets import make_blobs

from sorvane import DensityClustering, GraphClustering, PoissonClustering, TreeCutClustering
from sorvane._parallel import resolve_n_jobs


@pytest.fixture
def four_cores(monkeypatch):
    monkeypatch.setattr("sorvane._parallel._cpu_count", lambda: 4)
    monkeypatch.setattr("sorvane._parallel._openmp_threads", lambda: 4)


# Above the cores, n_jobs runs on all of them (10000 threads made a 0.2 s fit take 20 s; 2**31
# overflowed the compiled stages' thread count).
@pytest.mark.parametrize("n_jobs, threads",
                         [(None, 4), (-1, 4), (-2, 3), (-4, 1), (-9, 1), (1, 1), (3, 3), (7, 4), (10000, 4), (2**31, 4)])
def test_n_jobs_counts_like_joblib(four_cores, n_jobs, threads):
    assert resolve_n_jobs(n_jobs) == threads


@pytest.mark.parametrize("n_jobs", [0, 1.5, "2", True])
def test_n_jobs_refused(n_jobs):
    with pytest.raises(ValueError, match="n_jobs"):
        resolve_n_jobs(n_jobs)


def test_none_follows_the_limits_of_the_process(four_cores, monkeypatch):
    import joblib

    monkeypatch.setattr("sorvane._parallel._openmp_threads", lambda: 2)  # threadpool_limits(2), OMP_NUM_THREADS=2
    assert resolve_n_jobs(None) == 2
    assert resolve_n_jobs(-1) == 4  # an explicit count is taken as given
    with joblib.parallel_config(n_jobs=3):
        assert resolve_n_jobs(None) == 3
    with joblib.parallel_config(n_jobs=-1):
        assert resolve_n_jobs(None) == 4


# ---- the threads a fit really starts ---------------------------------------------------------------

linux_only = pytest.mark.skipif(not sys.platform.startswith("linux"), reason="counts threads in /proc")


def fit_counting_threads(estimator, X, y):
    """The most threads the process ran during ``estimator.fit(X, y)`` beyond those it had before
    (the counting thread itself not included)."""
    def count():
        return len(os.listdir("/proc/self/task"))

    state = {"stop": False, "peak": 0}
    ready = threading.Event()

    def watch():
        state["base"] = count()
        ready.set()
        while not state["stop"]:
            state["peak"] = max(state["peak"], count())
            time.sleep(0.0002)

    watcher = threading.Thread(target=watch)
    watcher.start()
    ready.wait()
    try:
        estimator.fit(X, y)
    finally:
        state["stop"] = True
        watcher.join()
    return max(0, state["peak"] - state["base"])


@pytest.fixture(scope="module")
def blobs():
    X, y = make_blobs(20000, n_features=6, centers=4, random_state=0)
    y[np.random.default_rng(0).random(len(y)) > 0.05] = -1
    return X, y


METHODS = [GraphClustering(), PoissonClustering(), TreeCutClustering(), DensityClustering()]


@linux_only
@pytest.mark.skipif(len(os.sched_getaffinity(0)) < 2, reason="needs two cores to tell one thread from all")
@pytest.mark.parametrize("estimator", METHODS, ids=lambda e: type(e).__name__)
def test_native_threads_follow_threadpool_limits(blobs, estimator):
    from threadpoolctl import threadpool_limits

    # The count sees the threads: unlimited, the fit starts more than its own.
    assert fit_counting_threads(estimator, *blobs) >= 1
    with threadpool_limits(1):
        assert fit_counting_threads(estimator, *blobs) == 0
    import joblib

    with joblib.parallel_config(n_jobs=1):
        assert fit_counting_threads(estimator, *blobs) == 0


@linux_only
@pytest.mark.skipif(len(os.sched_getaffinity(0)) < 2, reason="needs two cores for two workers")
def test_grid_search_workers_share_the_cores(blobs):
    """Two workers on two cores run one native thread each (on 2c cores, c each): joblib gives
    each worker its share in OMP_NUM_THREADS."""
    import joblib
    from sklearn.model_selection import GridSearchCV

    from sorvane import LabeledHoldout

    class CountingGraph(GraphClustering):
        def fit(self, X, y):
            self.extra_threads_ = fit_counting_threads(super(), X, y)
            return self

    def extra_threads(estimator, X, y):
        return estimator.extra_threads_

    search = GridSearchCV(CountingGraph(), {"k": [5, 10]}, cv=LabeledHoldout(2, random_state=0),
                          scoring=extra_threads, n_jobs=2)
    search.fit(*blobs)
    share = max(1, joblib.cpu_count() // 2)
    assert search.cv_results_["mean_test_score"].tolist() == [share - 1] * 2
