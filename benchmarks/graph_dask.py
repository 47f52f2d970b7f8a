"""The graph method on a Dask cluster beside a local fit, on one machine.

Prints, side by side on the same data (median of --repeats fits each):
- a local fit (all cores) beside fits on a LocalCluster of 1 and of 2 worker processes (one thread
  each) at --n samples: goal, 2 workers at most 1.3 x the local fit;
- the scheduler overhead at --overhead-n samples: a fit on 1 worker of 1 thread minus a local fit
  on 1 thread (the same work, so the difference is what Dask adds: scattering, task round trips,
  gathering); goal, at most 2 s.

Every Dask fit is checked to give the local fit's labels. The clusters are started (and the
workers' imports done) before the clock starts. Run under `flock /tmp/sorvane-bench.lock`.

    .venv/bin/python benchmarks/graph_dask.py                  # n = 1M, d = 3, 1% labeled
    .venv/bin/python benchmarks/graph_dask.py --n 200000 --repeats 1
"""

import argparse
import logging
import os
import statistics
import sys
import time

import numpy as np
from distributed import Client, LocalCluster

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, ROOT)  # the in-place build (the workers inherit the path)

from sorvane import GraphClustering  # noqa: E402


def make_data(n, dim, labeled_share, seed=0):
    """Twelve Gaussian blobs of unequal spread in ``dim`` dimensions; ``labeled_share`` of the
    samples labeled with their blob."""
    rng = np.random.default_rng(seed)
    centers = rng.uniform(-10, 10, size=(12, dim))
    blob = rng.integers(0, 12, size=n)
    X = centers[blob] + rng.normal(size=(n, dim)) * rng.uniform(0.5, 2.0, size=12)[blob, None]
    y = np.full(n, -1)
    chosen = rng.choice(n, size=max(12, int(round(labeled_share * n))), replace=False)
    y[chosen] = blob[chosen]
    return X, y


def timed_fits(make_model, X, y, repeats):
    times, stages, labels = [], [], None
    for _ in range(repeats):
        model = make_model()
        start = time.perf_counter()
        model.fit(X, y)
        times.append(time.perf_counter() - start)
        stages.append(model.stage_times_)
        labels = model.labels_
    middle = sorted(range(repeats), key=lambda r: times[r])[repeats // 2]
    return statistics.median(times), stages[middle], labels


def start_cluster(workers):
    cluster = LocalCluster(
        n_workers=workers, threads_per_worker=1, processes=True, host="127.0.0.1",
        dashboard_address="127.0.0.1:0", silence_logs=logging.ERROR,
    )
    client = Client(cluster)
    client.run(lambda: __import__("sorvane.model_selection"))  # imports done before the clock starts
    return cluster, client


def stage_line(stages):
    return ", ".join(f"{name} {seconds:.2f}" for name, seconds in stages.items() if name != "total")


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--n", type=int, default=1_000_000)
    parser.add_argument("--dim", type=int, default=3)
    parser.add_argument("--labeled", type=float, default=0.01, help="labeled share")
    parser.add_argument("--k", type=int, default=10)
    parser.add_argument("--overhead-n", type=int, default=100_000)
    parser.add_argument("--repeats", type=int, default=3)
    parser.add_argument("--skip-large", action="store_true", help="only the overhead measurement")
    args = parser.parse_args()

    if not args.skip_large:
        X, y = make_data(args.n, args.dim, args.labeled)
        print(f"n = {args.n}, d = {args.dim}, {int(np.count_nonzero(y >= 0))} labeled, k = {args.k}, "
              f"median of {args.repeats}")
        local, stages, expected = timed_fits(lambda: GraphClustering(k=args.k), X, y, args.repeats)
        print(f"  local fit (all cores)    {local:8.2f} s   [{stage_line(stages)}]")
        for workers in (1, 2):
            cluster, client = start_cluster(workers)
            try:
                seconds, stages, labels = timed_fits(
                    lambda: GraphClustering(k=args.k, backend=client), X, y, args.repeats
                )
            finally:
                client.close()
                cluster.close()
            same = "same labels" if np.array_equal(labels, expected) else "LABELS DIFFER"
            goal = "  (goal <= 1.3)" if workers == 2 else ""
            print(f"  Dask, {workers} worker(s)       {seconds:8.2f} s   {seconds / local:5.2f} x local{goal}, "
                  f"{same}   [{stage_line(stages)}]")

    X, y = make_data(args.overhead_n, args.dim, args.labeled, seed=1)
    print(f"scheduler overhead: n = {args.overhead_n}, one thread on both sides, median of {args.repeats}")
    local, _, expected = timed_fits(lambda: GraphClustering(k=args.k, n_jobs=1), X, y, args.repeats)
    cluster, client = start_cluster(1)
    try:
        seconds, stages, labels = timed_fits(lambda: GraphClustering(k=args.k, backend=client), X, y, args.repeats)
    finally:
        client.close()
        cluster.close()
    same = "same labels" if np.array_equal(labels, expected) else "LABELS DIFFER"
    print(f"  local fit, 1 thread      {local:8.2f} s")
    print(f"  Dask, 1 worker, 1 thread {seconds:8.2f} s   overhead {seconds - local:5.2f} s (goal <= 2 s), {same}")


if __name__ == "__main__":
    main()
