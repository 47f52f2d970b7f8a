"""The three methods on features with duplicated values (rounded to a grid) beside the same data
unrounded: fit time, accuracy, samples left at -1, the density method's eps_.

Usage: .venv/bin/python benchmarks/duplicated_values.py [--n 100000] [--dims 3 8] [--repeats 2]

Rounding to whole numbers, to halves and not at all: the number of distinct positions says how
many copies there are. Figures, not assertions; quote `uptime`'s load with them.
"""

import argparse
import os
import time
import warnings

import numpy as np
from sklearn.datasets import make_blobs

from sorvane import DensityClustering, GraphClustering, TreeCutClustering

METHODS = {"graph": GraphClustering, "tree cut": TreeCutClustering, "density": DensityClustering}


def best_fit(make, X, y, repeats):
    best, model = float("inf"), None
    for _ in range(repeats):
        with warnings.catch_warnings():
            warnings.simplefilter("ignore")
            start = time.perf_counter()
            model = make().fit(X, y)
            best = min(best, time.perf_counter() - start)
    return best, model


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--n", type=int, default=100_000)
    parser.add_argument("--dims", type=int, nargs="+", default=[3, 8])
    parser.add_argument("--repeats", type=int, default=2)
    args = parser.parse_args()
    print(f"load average {os.getloadavg()[0]:.1f} on {os.cpu_count()} cores")
    for dims in args.dims:
        X, truth = make_blobs(args.n, n_features=dims, centers=5, cluster_std=2.0, random_state=0)
        y = np.where(np.random.default_rng(0).random(args.n) < 0.01, truth, -1)
        for grid, data in (("raw", X), ("halves", np.round(X * 2) / 2), ("whole numbers", np.round(X))):
            distinct = np.unique(data, axis=0).shape[0]
            for name, make in METHODS.items():
                seconds, model = best_fit(make, data, y, args.repeats)
                extra = f", eps_ {model.eps_:.3g}" if hasattr(model, "eps_") else ""
                print(f"n={args.n} d={dims} {grid:13s} ({distinct:7d} positions) {name:8s}: {seconds:6.2f} s, "
                      f"accuracy {np.mean(model.labels_ == truth):.3f}, at -1 {int(np.sum(model.labels_ == -1))}{extra}")


if __name__ == "__main__":
    main()
