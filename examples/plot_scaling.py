"""
Scaling to millions of samples
==============================

None of the three methods keeps a matrix of all distances on its large-data paths, and their
heavy loops run on all cores: the graph method (``GraphClustering``), the tree cut's scalable path
(``TreeCutClustering(algorithm="scalable")``, which ``"auto"`` takes beyond 1000 samples) and the
density method (``DensityClustering``) grow close to linearly with the number of samples on data
of few dimensions. Two parameters matter at scale:

- ``n_jobs``: threads of the native loops (None: the threads the process is allowed, all cores
  unless ``threadpoolctl``, ``OMP_NUM_THREADS`` or ``joblib.parallel_config`` limit them; -1: all
  cores; -2: all but one; or a count);
- ``algorithm``: how neighbours are found. The graph method and the density method search with a
  k-d tree (``"kd_tree"``) or block by block (``"brute"``); the graph method's ``"auto"`` picks
  by the shape of the data, the density method's takes the k-d tree, which its benchmark found
  the faster at every dimension. The tree cut chooses between the full distance matrix
  (``"dense"``) and its scalable path.

This example times real fits, up to a million samples for the density method and 300000 for the
others (kept small so that the documentation builds in about a minute), and lists the figures of
the repository's benchmarks (``benchmarks/``) at the sizes that take minutes.
"""

import os
import time

import matplotlib.pyplot as plt
import numpy as np

from sorvane import DensityClustering, GraphClustering, TreeCutClustering
from sorvane import tree_cut_memory


def blobs(n, d=3, seed=0):
    """Ten unit Gaussian blobs with centres in [-10, 10]^d; 200 samples labeled."""
    rng = np.random.default_rng(seed)
    centres = rng.uniform(-10, 10, size=(10, d))
    truth = rng.integers(0, 10, size=n)
    X = centres[truth] + rng.standard_normal((n, d))
    y = np.full(n, -1)
    labeled = rng.choice(n, size=200, replace=False)
    y[labeled] = truth[labeled]
    return X, y, truth


def timed_fit(model, X, y):
    start = time.perf_counter()
    model.fit(X, y)
    return time.perf_counter() - start


# %%
# Fit time against the number of samples
# --------------------------------------
# One fit per size on all cores (the default ``n_jobs=None``), in 3 dimensions, with 200 labeled
# samples at every size. The dotted lines continue each method from its largest measured size in
# proportion to the samples, up to ten million: where the measured points bend above such a line,
# the method grows faster than linearly (single fits on a shared machine vary by tens of percent,
# so read the slope over several sizes, not between two). The number of labeled samples matters too: the graph method's
# informative-edge stage grows with the samples times the labeled samples, so with a fixed share
# of the samples labeled (1% rather than 200) its time grows faster than the number of samples.
methods = {
    "GraphClustering()": (lambda: GraphClustering(), [10_000, 30_000, 100_000, 300_000]),
    "TreeCutClustering()": (lambda: TreeCutClustering(), [10_000, 30_000, 100_000, 300_000]),
    "DensityClustering()": (lambda: DensityClustering(), [10_000, 30_000, 100_000, 300_000, 1_000_000]),
}
data = {n: blobs(n) for n in sorted({n for _, sizes in methods.values() for n in sizes})}
timings = {}
for name, (make, sizes) in methods.items():
    timings[name] = []
    for n in sizes:
        X, y, truth = data[n]
        model = make()
        timings[name].append(timed_fit(model, X, y))
        accuracy = np.mean(model.labels_[y == -1] == truth[y == -1])
        print(f"{name:22s} n = {n:>9,}: {timings[name][-1]:6.2f} s, accuracy {accuracy:.3f}")

fig, ax = plt.subplots(figsize=(7, 4.5))
for name, (_, sizes) in methods.items():
    (line,) = ax.loglog(sizes, timings[name], "o-", label=name)
    largest, seconds = sizes[-1], timings[name][-1]
    linear = np.array([largest, 10_000_000])
    ax.loglog(linear, seconds * linear / largest, ":", color=line.get_color())
    slope = np.polyfit(np.log(sizes), np.log(timings[name]), 1)[0]
    print(f"{name}: {seconds / largest * 1e6:.1f} s per million samples at n = {largest:,}; "
          f"time ~ n^{slope:.2f} over the measured sizes")
ax.set(xlabel="samples", ylabel="fit time (s)", title="fits on all cores, 3 dimensions, 200 labeled")
ax.legend(fontsize=8)
fig.tight_layout()
plt.show()

# %%
# Threads: ``n_jobs``
# -------------------
# The same fits at 100000 samples on one thread and on all cores, each the best of three, taken
# in turn. The speed-up is bounded by the cores of the machine that built this page; on a machine
# busy with other work, more threads than free cores can even be slower than one, so the chart's
# title gives the cores and the load average while it ran.
n_compare = 100_000
X, y, _ = data[n_compare]
makers = {
    "GraphClustering": GraphClustering,
    "TreeCutClustering": lambda n_jobs: TreeCutClustering(algorithm="scalable", n_jobs=n_jobs),
    "DensityClustering": DensityClustering,
}
one, every = [], []
for make in makers.values():
    single, parallel = [], []
    for _ in range(3):
        single.append(timed_fit(make(n_jobs=1), X, y))
        parallel.append(timed_fit(make(n_jobs=-1), X, y))
    one.append(min(single))
    every.append(min(parallel))
load = os.getloadavg()[0] if hasattr(os, "getloadavg") else float("nan")
fig, ax = plt.subplots(figsize=(7, 4))
positions = np.arange(len(makers))
ax.bar(positions - 0.2, one, width=0.4, label="n_jobs=1")
ax.bar(positions + 0.2, every, width=0.4, label="n_jobs=-1 (all cores)")
ax.set_xticks(positions, list(makers))
ax.set(ylabel="fit time (s)",
       title=f"n = {n_compare:,}, 3 dimensions; {os.cpu_count()} cores, load average {load:.1f}")
ax.legend()
fig.tight_layout()
plt.show()
for name, single, parallel in zip(makers, one, every):
    print(f"{name}: {single:.2f} s on one thread, {parallel:.2f} s on all cores ({single / parallel:.1f} x)")

# %%
# Neighbour search: ``algorithm``
# -------------------------------
# A k-d tree prunes well in a few dimensions and hardly at all in many; comparing samples block
# by block (``"brute"``) costs the same in any dimension. The graph method's k nearest
# neighbours and the density method's ``eps`` neighbourhoods, on 5000 samples of ever more
# dimensions. The graph method's k-nearest search gains from blocks from about five dimensions on; the density
# method's radius search, pruned by ``eps`` as well, keeps its k-d tree ahead (its "auto").
# All paths give the same labels on data without distance ties.
dimensions = [2, 4, 8, 16, 32]
searches = {
    "GraphClustering": GraphClustering,
    "DensityClustering": DensityClustering,
}
fig, axes = plt.subplots(1, 2, figsize=(11, 4), sharey=True)
for ax, (name, make) in zip(axes, searches.items()):
    for algorithm in ("kd_tree", "brute"):
        seconds = []
        for d in dimensions:
            X, y, _ = blobs(5_000, d)
            seconds.append(timed_fit(make(algorithm=algorithm), X, y))
        ax.semilogy(dimensions, seconds, "o-", label=f'algorithm="{algorithm}"')
    ax.set(xlabel="dimensions", title=f"{name}, n = 5000")
    ax.legend()
axes[0].set_ylabel("fit time (s)")
fig.tight_layout()
plt.show()

# %%
# Memory: the dense tree cut
# --------------------------
# ``TreeCutClustering(algorithm="dense")`` holds the full distance matrix: its memory grows with
# the square of the number of samples, as :func:`~sorvane.tree_cut_memory` estimates
# before a fit. It outgrows a 24 GiB machine before 100000 samples, which is why
# ``algorithm="auto"`` takes the scalable path, whose memory grows with the samples, for all but
# small problems.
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

# %%
# The large sizes: the benchmarks
# -------------------------------
# The scripts in ``benchmarks/`` fit each size in a fresh process, with the peers beside ours,
# and print times, peak memory and ratios. Figures from the development machine (2 cores,
# shared with other jobs, so the times are rough; the README lists the current ones):
#
# ========================================  ==============================================
# ``benchmarks/tree_cut_scale.py``           1000000 x 3, scalable path: 46.5 s, 0.32 GiB
#                                            peak; 20000 x 8: 7.9 x faster than the dense
#                                            path with 36 x less memory
# ``benchmarks/graph_scale.py``              100000 x 32: 5.6 s beside scikit-learn's
#                                            ``LabelSpreading`` (kernel "knn") 73 s;
#                                            200000 x 3: 5.2 s, 0.30 GiB peak
# ``benchmarks/graph_dask.py``               300000 x 3 on a Dask cluster of 2 workers:
#                                            the same labels as a local fit, 1.03 x its time
# ``benchmarks/density_scale.py``            10000000 x 3: 23.9 s, 1.31 GB peak beside
#                                            scikit-learn's ``DBSCAN`` 52.9 s, 2.86 GB;
#                                            100000 x 32: 3.3 s beside 22.9 s
# ========================================  ==============================================
#
# Run them under ``flock /tmp/sorvane-bench.lock`` on a shared machine, for example
# ``python benchmarks/graph_scale.py --cases 1M-3``.
