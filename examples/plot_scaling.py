"""
Scaling to millions of samples
==============================

The graph method and the tree cut's scalable path grow close to linearly with the number of
samples: neither keeps a matrix of all distances, and their heavy loops run on all cores
(``n_jobs``). This example times fits on moderate sizes (kept small so that the documentation
builds quickly) and draws the trend towards millions of samples; the benchmarks in the
repository's ``benchmarks/`` folder measure the large sizes themselves.

The dense tree cut, by contrast, holds the full distance matrix: its memory grows with the square
of the number of samples, which :func:`~sorvane.estimators.tree_cut_memory` estimates before a fit.
"""

import time

import matplotlib.pyplot as plt
import numpy as np

from sorvane import GraphClustering, TreeCutClustering
from sorvane.estimators import tree_cut_memory

SIZES = [2_000, 5_000, 10_000, 20_000, 40_000]


def data(n, seed=0):
    """Five Gaussian classes in 3 dimensions, 20 labels per class."""
    rng = np.random.default_rng(seed)
    centres = rng.normal(scale=6, size=(5, 3))
    truth = rng.integers(0, 5, size=n)
    X = centres[truth] + rng.normal(size=(n, 3))
    y = np.full(n, -1)
    for cls in range(5):
        y[rng.choice(np.flatnonzero(truth == cls), size=20, replace=False)] = cls
    return X, y


def best_time(make, X, y, repeats=2):
    times = []
    for _ in range(repeats):
        start = time.perf_counter()
        make().fit(X, y)
        times.append(time.perf_counter() - start)
    return min(times)


methods = {
    "GraphClustering, n_jobs=1": lambda: GraphClustering(k=10, n_jobs=1),
    "GraphClustering, all cores": lambda: GraphClustering(k=10, n_jobs=-1),
    "TreeCutClustering(algorithm='scalable')": lambda: TreeCutClustering(algorithm="scalable", n_jobs=-1),
}
timings = {name: [] for name in methods}
for n in SIZES:
    X, y = data(n)
    for name, make in methods.items():
        timings[name].append(best_time(make, X, y))

# %%
# Fit time against the number of samples (log-log). The dotted lines continue each method's
# trend, fitted as time = c * n^a on the measured sizes, to ten million samples.
fig, ax = plt.subplots(figsize=(7, 4.5))
far = np.array([SIZES[0], 10_000_000])
for name, seconds in timings.items():
    (line,) = ax.loglog(SIZES, seconds, "o-", label=name)
    slope, intercept = np.polyfit(np.log(SIZES), np.log(seconds), 1)
    ax.loglog(far, np.exp(intercept) * far**slope, ":", color=line.get_color())
    print(f"{name}: time ~ n^{slope:.2f}; {np.exp(intercept) * 1e6**slope:.0f} s expected at a million")
ax.set(xlabel="samples", ylabel="fit time (s)", title="measured fits and their trend")
ax.legend(fontsize=8)
fig.tight_layout()
plt.show()

# %%
# Memory of the dense tree cut against that of the data itself: the distance matrix outgrows a
# 24 GiB machine before 100000 samples, which is why ``algorithm="auto"`` takes the scalable path
# for large problems.
ns = np.logspace(3, 7, 9).astype(int)
dense = [tree_cut_memory(int(n))[0] / 2**30 for n in ns]
fig, ax = plt.subplots(figsize=(7, 4.5))
ax.loglog(ns, dense, "o-", label="dense tree cut (estimate)")
ax.loglog(ns, ns * 3 * 8 / 2**30, "s-", label="the data: n x 3 float64")
ax.axhline(24, color="grey", linestyle="--", label="24 GiB")
ax.set(xlabel="samples", ylabel="GiB", title="memory")
ax.legend(fontsize=8)
fig.tight_layout()
plt.show()
