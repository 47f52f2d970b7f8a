"""DensityClustering on every path beside scikit-learn's DBSCAN, at sizes and dimensions that hurt.

Blobs: 10 centres drawn uniformly in [-10, 10]^d, unit spread, 1% of the samples labeled. Each fit
runs in a fresh child process (time of the fit, peak RSS of the child, data included); the figure
is the median of --repeats runs. DensityClustering takes eps="auto"; DBSCAN(min_samples=5,
n_jobs=-1) gets the eps that fit chose. "kernels" is the single-threaded chain (the automatic eps,
quorim_main, quorim_postprocess) for reference.

    flock /tmp/sorvane-bench.lock python benchmarks/density_scale.py                  # the goals
    python benchmarks/density_scale.py --cases 100000x8 --paths auto,kernels --repeats 1
"""

import argparse
import json
import statistics
import subprocess
import sys

CHILD = r"""
import json, resource, sys, time
import numpy as np

n, d, path, eps = int(sys.argv[1]), int(sys.argv[2]), sys.argv[3], float(sys.argv[4])
rng = np.random.default_rng(0)
centres = rng.uniform(-10, 10, (10, d))
X = centres[rng.integers(0, 10, n)] + rng.standard_normal((n, d))
y = np.full(n, -1)
labeled = rng.choice(n, max(1, n // 100), replace=False)
y[labeled] = np.argmin(((X[labeled, None, :] - centres[None]) ** 2).sum(axis=2), axis=1)
start = time.perf_counter()
if path == "dbscan":
    from sklearn.cluster import DBSCAN

    DBSCAN(eps=eps, min_samples=5, n_jobs=-1).fit(X)
    used = eps
elif path == "kernels":
    from sorvane.algorithms.src.quorim.binaries import quorim_core, quorim_postprocess
    from sorvane.estimators import k_distance

    used = k_distance(X, 5, quantile=0.25)
    clusters = quorim_core.quorim_main(X, used, 5, y.astype(np.int32), "minkowski", 2)
    quorim_postprocess.quorim_postprocess(X, clusters)
else:
    from sorvane import DensityClustering

    used = DensityClustering(algorithm=path).fit(X, y).eps_
elapsed = time.perf_counter() - start
peak = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss * 1024
print(json.dumps({"seconds": elapsed, "peak": peak, "eps": used}))
"""


def run_child(n, d, path, eps):
    out = subprocess.run(
        [sys.executable, "-c", CHILD, str(n), str(d), path, repr(eps)], capture_output=True, text=True, check=False
    )
    if out.returncode != 0:
        raise RuntimeError(f"{path} at n={n} d={d} failed:\n{out.stderr[-3000:]}")
    return json.loads(out.stdout.strip().splitlines()[-1])


def median_of(n, d, path, eps, repeats):
    runs = [run_child(n, d, path, eps) for _ in range(repeats)]
    return {
        "seconds": statistics.median(r["seconds"] for r in runs),
        "spread": (min(r["seconds"] for r in runs), max(r["seconds"] for r in runs)),
        "peak": statistics.median(r["peak"] for r in runs),
        "eps": runs[0]["eps"],
    }


GOALS = {(100000, 32): 0.4, (100000, 16): 0.5, (100000, 8): 0.7, (3000000, 3): 0.4}
PEAK_GOALS = {(10000000, 3): 1.5 * 2**30}


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--cases", default="100000x32,100000x16,100000x8,3000000x3,10000000x3",
                        help="comma-separated NxD")
    parser.add_argument("--paths", default="auto,kd_tree,brute,kernels",
                        help="DensityClustering algorithms, and 'kernels' for the single-threaded chain")
    parser.add_argument("--repeats", type=int, default=3)
    parser.add_argument("--max-brute", type=int, default=200000, help="largest n for the brute path")
    parser.add_argument("--max-kernels", type=int, default=3000000, help="largest n for the kernels row")
    parser.add_argument("--max-dbscan", type=int, default=3000000, help="largest n for DBSCAN")
    args = parser.parse_args()

    print(f"{'n':>9} {'d':>3} {'path':>8} {'median s':>9} {'min-max s':>13} {'peak GiB':>8} {'x DBSCAN':>9} {'goal':>6}")
    for case in args.cases.split(","):
        n, d = (int(v) for v in case.lower().split("x"))
        rows = {}
        eps = 0.0
        for path in args.paths.split(","):
            if (path == "brute" and n > args.max_brute) or (path == "kernels" and n > args.max_kernels):
                continue
            rows[path] = median_of(n, d, path, eps, args.repeats)
            eps = rows[path]["eps"]
        if n <= args.max_dbscan and eps > 0:
            rows["dbscan"] = median_of(n, d, "dbscan", eps, args.repeats)
        base = rows.get("dbscan", {}).get("seconds")
        for path, row in rows.items():
            ratio = f"{row['seconds'] / base:9.2f}" if base and path != "dbscan" else f"{'':9}"
            goal = GOALS.get((n, d)) if path in ("auto", "kd_tree", "brute") else None
            peak_goal = PEAK_GOALS.get((n, d)) if path == "auto" else None
            goal_text = f"{goal:6.1f}" if goal else (f"<{peak_goal / 2**30:.1f}GB" if peak_goal else "")
            low, high = row["spread"]
            print(f"{n:>9} {d:>3} {path:>8} {row['seconds']:9.2f} {low:6.2f}-{high:6.2f} "
                  f"{row['peak'] / 2**30:8.2f} {ratio} {goal_text:>6}", flush=True)
        print(f"{'':>9} eps = {eps:.4g}", flush=True)


if __name__ == "__main__":
    main()
