"""Thread counts for the native parallel loops: the ``n_jobs`` convention of the estimators."""

import numbers
import os
from contextlib import contextmanager

__all__ = ["resolve_n_jobs", "limit_blas_threads"]


def _cpu_count():
    try:
        return max(1, len(os.sched_getaffinity(0)))
    except (AttributeError, OSError):  # pragma: no cover - platforms without affinity
        return max(1, os.cpu_count() or 1)


def resolve_n_jobs(n_jobs):
    """The number of threads that ``n_jobs`` asks for.

    None or -1: all cores (the native loops of this package use every core by default, as
    scikit-learn's OpenMP-based estimators do); -2: all but one, -3: all but two, and so on (as in
    joblib), at least one; a positive number: that many, at most all cores (more threads than cores
    only add the cost of starting and switching them: 10000 made a 0.2 s fit take 20 s). 0 and
    non-integers are a ValueError.
    """
    if n_jobs is None:
        return _cpu_count()
    if isinstance(n_jobs, bool) or not isinstance(n_jobs, numbers.Integral):
        raise ValueError(f"n_jobs must be None or a non-zero integer, got {n_jobs!r}")
    n_jobs = int(n_jobs)
    if n_jobs == 0:
        raise ValueError("n_jobs=0 is not allowed: use None or -1 for all cores, or a positive count")
    if n_jobs < 0:
        return max(1, _cpu_count() + 1 + n_jobs)
    return min(n_jobs, _cpu_count())


@contextmanager
def limit_blas_threads(n_jobs):
    """Cap BLAS's threads at ``n_jobs`` threads while the block runs, when ``n_jobs`` is positive.

    With None or a negative ``n_jobs`` the BLAS keeps its own setting (all cores by default).
    """
    if n_jobs is None or n_jobs < 0:
        yield
        return
    from threadpoolctl import threadpool_limits

    with threadpool_limits(limits=int(n_jobs), user_api="blas"):
        yield
