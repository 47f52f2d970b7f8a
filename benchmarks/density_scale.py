"""DensityClustering on every path beside scikit-learn's DBSCAN, at sizes and dimensions that hurt.

Blobs: 10 centres drawn uniformly in [-10, 10]^d, unit spread, 1% of the samples labeled. Each fit
runs in a fresh child process: the time of the fit (the automatic eps included) and the peak RSS
of the child in GB of 10^9 bytes (the data's 8 n d bytes and their generation included; "data GB" is the peak before
the fit); the figures are the medians of --repeats runs. DensityClustering takes eps="auto" and
n_jobs=-1; DBSCAN(min_samples=5, n_jobs=-1) gets the eps that fit chose. "auto" is not run apart:
it takes the path printed beside it. "kernels" is the single-threaded chain (the automatic eps,
quorim_main, quorim_postprocess) for reference; it is slow in many dimensions, so not run by default.
"cpu s" is the child's CPU time over the fit (all threads), steadier than the wall time on a busy
machine; the load average is printed with every case. ``--compare-with DIR`` runs each
DensityClustering path also from another checkout (its ``sorvane`` imported from DIR), the two
alternating run by run, and prints the ratio of their times: a change measured within one run.

One case per call keeps each run under the benchmark lock short:

    flock /tmp/sorvane-bench.lock python benchmarks/density_scale.py --cases 100000x32
    python benchmarks/density_scale.py --cases 3000000x3 --compare-with /tmp/base --repeats 2
    flock /tmp/sorvane-bench.lock python benchmarks/density_scale.py --cases 10000000x3 --paths kd_tree
    flock /tmp/sorvane-bench.lock python benchmarks/density_scale.py --cases 10000000x3 --paths dbscan \\
        --eps 0.02862 --repeats 1
    python benchmarks/density_scale.py --crossover        # kd_tree against brute by dimension (search only)
"""

import argparse
import json
import os
import statistics
import subprocess
import sys

DATA = r"""
import json, resource, sys, time
import numpy as np

def blobs(n, d, seed=0):
    rng = np.random.default_rng(seed)
    centres = rng.uniform(-10, 10, (10, d))
    X = centres[rng.integers(0, 10, n)]
    X += rng.standard_normal((n, d))
    y = np.full(n, -1)
    labeled = rng.choice(n, max(1, n // 100), replace=False)
    y[labeled] = np.argmin(((X[labeled, None, :] - centres[None]) ** 2).sum(axis=2), axis=1)
    return X, y

def peak():
    return resource.getrusage(resource.RUSAGE_SELF).ru_maxrss * 1024
"""

CHILD = DATA + r"""
n, d, path, eps = int(sys.argv[1]), int(sys.argv[2]), sys.argv[3], float(sys.argv[4])
X, y = blobs(n, d)
data_peak = peak()
# Imports before the clock starts.
from sklearn.cluster import DBSCAN
from sorvane import DensityClustering
from sorvane.algorithms.src.quorim.binaries import quorim_core, quorim_postprocess
from sorvane import k_distance

cpu_start = resource.getrusage(resource.RUSAGE_SELF)
start = time.perf_counter()
if path == "dbscan":
    DBSCAN(eps=eps, min_samples=5, n_jobs=-1).fit(X)
    used = eps
elif path == "kernels":
    used = k_distance(X, 5, quantile=0.25)
    clusters = quorim_core.quorim_main(X, used, 5, y.astype(np.int32), "minkowski", 2)
    quorim_postprocess.quorim_postprocess(X, clusters)
else:
    used = DensityClustering(algorithm=path, n_jobs=-1).fit(X, y).eps_
elapsed = time.perf_counter() - start
cpu_end = resource.getrusage(resource.RUSAGE_SELF)
cpu = cpu_end.ru_utime - cpu_start.ru_utime + cpu_end.ru_stime - cpu_start.ru_stime
print(json.dumps({"seconds": elapsed, "cpu": cpu, "peak": peak(), "data": data_peak, "eps": used}))
"""

# The radius search alone (density_stages.cluster, no labels) on kd_tree and brute.
CROSSOVER = DATA + r"""
from threadpoolctl import threadpool_limits
from sorvane.algorithms.src.scale.binaries import density_stages
from sorvane import k_distance

n, d, kind = int(sys.argv[1]), int(sys.argv[2]), sys.argv[3]
if kind == "blobs":
    X, _ = blobs(n, d)
else:  # no structure: the hardest case for a tree
    X = np.random.default_rng(1).uniform(-10, 10, (n, d))
eps = k_distance(X, 5, quantile=0.25)
labels = np.full(n, -1, np.int32)
times = {}
with threadpool_limits(1, user_api="blas"):
    for algorithm in ("kd_tree", "brute"):
        start = time.perf_counter()
        density_stages.cluster(X, eps, 5, labels, "grouped_squares", 2.0, algorithm, 2)
        times[algorithm] = time.perf_counter() - start
print(json.dumps(times))
"""


def run_child(code, *args, cwd=None):
    """The child's JSON line; ``cwd``: where it runs, so the ``sorvane`` found there is imported."""
    out = subprocess.run([sys.executable, "-c", code, *map(str, args)], capture_output=True, text=True, check=False,
                         cwd=cwd)
    if out.returncode != 0:
        raise RuntimeError(f"{args} failed:\n{out.stderr[-3000:]}")
    return json.loads(out.stdout.strip().splitlines()[-1])


def median_of(n, d, path, eps, repeats, places=(None,)):
    """Medians over ``repeats`` runs in each of ``places`` (working directories; None: this one),
    the places alternating run by run."""
    runs = {place: [] for place in places}
    for _ in range(repeats):
        for place in places:
            runs[place].append(run_child(CHILD, n, d, path, repr(eps), cwd=place))
    return [summary(runs[place]) for place in places]


def summary(runs):
    return {
        "seconds": statistics.median(r["seconds"] for r in runs),
        "cpu": statistics.median(r["cpu"] for r in runs),
        "spread": (min(r["seconds"] for r in runs), max(r["seconds"] for r in runs)),
        "peak": statistics.median(r["peak"] for r in runs),
        "data": statistics.median(r["data"] for r in runs),
        "eps": runs[0]["eps"],
    }


GOALS = {(100000, 32): 0.4, (100000, 16): 0.5, (100000, 8): 0.7, (3000000, 3): 0.4}
PEAK_GOALS = {(10000000, 3): 1.5e9}


def auto_path(d):
    """The path DensityClustering(algorithm="auto") takes at d features (Euclidean)."""
    return "kd_tree"


def crossover(sizes, dims):
    print(f"{'n':>7} {'d':>4} {'data':>8} {'kd_tree s':>9} {'brute s':>8} {'brute/kd':>8}")
    for n in sizes:
        for d in dims:
            for kind in ("blobs", "uniform"):
                t = run_child(CROSSOVER, n, d, kind)
                print(f"{n:>7} {d:>4} {kind:>8} {t['kd_tree']:9.2f} {t['brute']:8.2f} "
                      f"{t['brute'] / t['kd_tree']:8.2f}", flush=True)


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--cases", default="100000x32,100000x16,100000x8,3000000x3,10000000x3",
                        help="comma-separated NxD")
    parser.add_argument("--paths", default="kd_tree,brute,dbscan",
                        help="DensityClustering algorithms, 'dbscan', and 'kernels' for the single-threaded chain")
    parser.add_argument("--repeats", type=int, default=3)
    parser.add_argument("--eps", type=float, default=None,
                        help="the radius for DBSCAN when no DensityClustering path runs before it")
    parser.add_argument("--max-brute", type=int, default=200000, help="largest n for the brute path")
    parser.add_argument("--max-dbscan", type=int, default=3000000,
                        help="largest n for DBSCAN, unless --paths names it alone")
    parser.add_argument("--compare-with", metavar="DIR", default=None,
                        help="also run the DensityClustering paths from the sorvane in DIR (another checkout, "
                             "built), alternating with this one, and print their time ratio")
    parser.add_argument("--crossover", action="store_true", help="kd_tree against brute, search only, by dimension")
    parser.add_argument("--crossover-n", default="20000", help="comma-separated sample counts for --crossover")
    args = parser.parse_args()
    if args.crossover:
        crossover([int(v) for v in args.crossover_n.split(",")], [8, 16, 32, 64, 128])
        return

    paths = args.paths.split(",")
    print(f"{'n':>9} {'d':>3} {'path':>12} {'median s':>9} {'min-max s':>13} {'cpu s':>7} {'peak GB':>8} "
          f"{'data GB':>8} {'x DBSCAN':>9} {'goal':>8}")
    for case in args.cases.split(","):
        n, d = (int(v) for v in case.lower().split("x"))
        print(f"{'':>9} load average at the start: {' '.join(f'{v:.2f}' for v in os.getloadavg())}", flush=True)
        rows = {}
        eps = args.eps or 0.0
        for path in paths:
            if path == "dbscan":
                continue
            if path == "brute" and n > args.max_brute:
                print(f"{n:>9} {d:>3} {path:>8}  skipped (n above --max-brute)")
                continue
            if args.compare_with:
                rows[path], rows[f"{path}@base"] = median_of(n, d, path, args.eps or 0.0, args.repeats,
                                                             (None, args.compare_with))
            else:
                rows[path], = median_of(n, d, path, args.eps or 0.0, args.repeats)
            eps = rows[path]["eps"]
        if "dbscan" in paths and (n <= args.max_dbscan or paths == ["dbscan"]) and eps > 0:
            rows["dbscan"], = median_of(n, d, "dbscan", eps, args.repeats)
        elif "dbscan" in paths:
            print(f"{n:>9} {d:>3} {'dbscan':>8}  skipped (n above --max-dbscan; run it alone with --eps)")
        base = rows.get("dbscan", {}).get("seconds")
        for path, row in rows.items():
            ratio = f"{row['seconds'] / base:9.2f}" if base and path != "dbscan" else f"{'':9}"
            goal = GOALS.get((n, d)) if path.split("@")[0] in ("kd_tree", "brute") else None
            peak_goal = PEAK_GOALS.get((n, d)) if path.split("@")[0] in ("kd_tree", "brute") else None
            goal_text = f"{goal:.1f}x" if goal else (f"<{peak_goal / 1e9:.1f} GB" if peak_goal else "")
            low, high = row["spread"]
            print(f"{n:>9} {d:>3} {path:>12} {row['seconds']:9.2f} {low:6.2f}-{high:6.2f} {row['cpu']:7.2f} "
                  f"{row['peak'] / 1e9:8.2f} {row['data'] / 1e9:8.2f} {ratio} {goal_text:>8}", flush=True)
        for path in list(rows):
            if f"{path}@base" in rows:
                here, base = rows[path], rows[f"{path}@base"]
                print(f"{'':>9} {path} against the checkout in --compare-with: {here['seconds'] / base['seconds']:.2f} x "
                      f"wall, {here['cpu'] / base['cpu']:.2f} x cpu", flush=True)
        print(f"{'':>9} eps = {eps!r}; auto takes {auto_path(d)}", flush=True)


if __name__ == "__main__":
    main()
