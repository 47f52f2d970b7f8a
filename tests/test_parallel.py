import pytest

from sorvane._parallel import resolve_n_jobs


@pytest.fixture
def four_cores(monkeypatch):
    monkeypatch.setattr("sorvane._parallel._cpu_count", lambda: 4)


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
