"""Thread counts for the native parallel loops: the ``n_jobs`` convention of the estimators.

``n_jobs=None`` means "as many threads as the process is allowed", which is what scikit-learn's
OpenMP-based estimators (``KMeans``, ``HistGradientBoostingClassifier``) do with their thread
count, not what ``n_jobs=None`` means for its joblib-based ones (one job unless a
``joblib.parallel_config`` says otherwise). The allowance follows, in this order:

1. ``joblib.parallel_config(n_jobs=...)`` when one is active;
2. the OpenMP limit: ``threadpoolctl.threadpool_limits(...)``, ``OMP_NUM_THREADS`` (which joblib
   sets in the worker processes of ``GridSearchCV(n_jobs=...)`` and ``cross_val_score(n_jobs=...)``
   to share the cores between them, so a worker runs one thread per core it was given);
3. the cores this process may run on.

An explicit ``n_jobs`` is taken as given (-1 is every core, -2 all but one, ...), as scikit-learn
takes an explicit thread count.
"""

import numbers
import os
from contextlib import contextmanager

__all__ = ["resolve_n_jobs", "limit_blas_threads"]


def _cpu_count():
    try:
        return max(1, len(os.sched_getaffinity(0)))
    except (AttributeError, OSError):  # pragma: no cover - platforms without affinity
        return max(1, os.cpu_count() or 1)


def _joblib_n_jobs():
    """The ``n_jobs`` of the active ``joblib.parallel_config``, or None when none sets it."""
    try:
        from joblib.parallel import get_active_backend
    except ImportError:  # pragma: no cover - joblib comes with scikit-learn
        return None
    return get_active_backend()[1]


# Loaded with this module, so that the OpenMP runtime it asks is loaded before a caller enters
# `threadpool_limits` (which limits only the runtimes already loaded).
try:
    from sklearn.utils._openmp_helpers import _openmp_effective_n_threads
except ImportError:  # pragma: no cover - a scikit-learn without the helper
    _openmp_effective_n_threads = None


def _openmp_threads():
    """The threads an OpenMP loop of this process would use now (``threadpool_limits``,
    ``OMP_NUM_THREADS``), or None where that cannot be asked."""
    if _openmp_effective_n_threads is None:  # pragma: no cover
        value = os.environ.get("OMP_NUM_THREADS", "").split(",")[0].strip()
        return int(value) if value.isdigit() and int(value) > 0 else None
    # Logical cores, as the rest of this module counts (and no subprocess to count physical ones).
    return int(_openmp_effective_n_threads(only_physical_cores=False))


def _allowed_threads():
    """The threads ``n_jobs=None`` stands for (see the module's documentation)."""
    configured = _joblib_n_jobs()
    if configured is not None:
        return resolve_n_jobs(configured)
    limit = _openmp_threads()
    cores = _cpu_count()
    return cores if limit is None else max(1, min(limit, cores))


def resolve_n_jobs(n_jobs):
    """The number of threads that ``n_jobs`` asks for.

    None: the threads this process is allowed (an active ``joblib.parallel_config(n_jobs=...)``,
    else ``threadpoolctl.threadpool_limits`` and ``OMP_NUM_THREADS``, else every core); -1: all
    cores; -2: all but one, -3: all but two, and so on (as in joblib), at least one; a positive
    number: that many, at most all cores (more threads than cores only add the cost of starting
    and switching them: 10000 made a 0.2 s fit take 20 s). 0 and non-integers are a ValueError.
    """
    if n_jobs is None:
        return _allowed_threads()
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

    With None the BLAS keeps its own setting (which follows ``threadpool_limits`` and the
    ``*_NUM_THREADS`` variables), capped at an active ``joblib.parallel_config(n_jobs=...)``; with
    a negative ``n_jobs`` it keeps its own setting too (all cores by default).
    """
    if n_jobs is None and _joblib_n_jobs() is not None:
        n_jobs = resolve_n_jobs(None)
    if n_jobs is None or n_jobs < 0:
        yield
        return
    from threadpoolctl import threadpool_limits

    with threadpool_limits(limits=int(n_jobs), user_api="blas"):
        yield
