"""Poisson learning at scale: PoissonClustering beside graphlearning's Poisson learning, its graph
construction included (as a user calls it).

Data: make_blobs (10 centres, default spread, seed 0), 1% of the samples labeled (seed 0); cases
100k x 10 and 1M x 3 (--cases; "20k-10" is a quick check). Each fit runs in a fresh child process,
which reports its fit time, its peak RSS (the whole process, data included) and the accuracy on
the unlabeled samples; figures are medians over --repeats children. Ours runs on all cores; the
peer builds its graph with its exact k-d tree search (knnsearch(X, 10, method="kdtree"), then
knn(X, 10, knn_data=...)) and solves with its default solver (--gl-solver to change it).

Goal: ours at most 0.5 x the peer's time on both cases (measure alone on the machine).

    .venv/bin/python benchmarks/poisson_scale.py [--cases 100k-10,1M-3] [--repeats 3] [--timeout 1800]

graphlearning is installed by the benchmark only, as benchmarks/low_label_rates.py does it
(a virtual environment at build/bench-venv, made on the first run).
"""

import argparse
import json
import os
import statistics
import subprocess
import sys
import tempfile

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from low_label_rates import ensure_graphlearning  # noqa: E402

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
GIB = 2**30
CASES = {"100k-10": (100_000, 10), "1M-3": (1_000_000, 3), "20k-10": (20_000, 10)}

CHILD = r"""
import json, resource, sys, time, warnings
import numpy as np
from sklearn.datasets import make_blobs
n, d, method, solver = {n}, {d}, {method!r}, {solver!r}
X, truth = make_blobs(n_samples=n, n_features=d, centers=10, random_state=0)
rng = np.random.default_rng(0)
y = np.full(n, -1)
labeled = rng.choice(n, n // 100, replace=False)
y[labeled] = truth[labeled]
unlabeled = y == -1
warnings.simplefilter("ignore")
if method == "ours":
    from sorvane import PoissonClustering
    start = time.perf_counter()
    model = PoissonClustering(k=10).fit(X, y)
    labels = model.labels_
    stages = model.stage_times_
else:
    import graphlearning as gl
    start = time.perf_counter()
    indices, distances = gl.weightmatrix.knnsearch(X, 10, method="kdtree")
    W = gl.weightmatrix.knn(X, 10, knn_data=(indices, distances))
    graph = time.perf_counter() - start
    labels = gl.ssl.poisson(W, solver=solver).fit_predict(labeled, y[labeled])
    stages = {{"graph": graph}}
seconds = time.perf_counter() - start
peak = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss * 1024
accuracy = float(np.mean(np.asarray(labels)[unlabeled] == truth[unlabeled]))
print(json.dumps({{"seconds": seconds, "peak": peak, "accuracy": accuracy, "stages": stages}}))
"""


def run_child(method, n, d, solver, timeout):
    code = CHILD.format(n=n, d=d, method=method, solver=solver)
    with tempfile.TemporaryDirectory() as scratch:  # any file a fit writes lands here
        try:
            done = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, timeout=timeout,
                                  cwd=scratch, env={**os.environ, "PYTHONDONTWRITEBYTECODE": "1"})
        except subprocess.TimeoutExpired:
            return {"error": f"over {timeout} s"}
    if done.returncode != 0:
        last = (done.stderr.strip().splitlines() or ["exit status %d" % done.returncode])[-1]
        return {"error": last[:160]}
    return json.loads(done.stdout.strip().splitlines()[-1])


def median_of(runs):
    good = [r for r in runs if "error" not in r]
    if not good:
        return runs[0]
    middle = sorted(good, key=lambda r: r["seconds"])[len(good) // 2]
    return {**{key: statistics.median(r[key] for r in good) for key in ("seconds", "peak", "accuracy")},
            "stages": middle["stages"]}


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--cases", default="100k-10,1M-3")
    parser.add_argument("--repeats", type=int, default=3)
    parser.add_argument("--timeout", type=float, default=1800.0, help="seconds per child")
    parser.add_argument("--gl-solver", default="conjugate_gradient")
    parser.add_argument("--venv", default=os.path.join(ROOT, "build", "bench-venv"))
    args = parser.parse_args()
    ensure_graphlearning(args.venv)
    load = os.getloadavg()[0]
    print(f"load average at the start: {load:.2f} on {os.cpu_count()} cores", flush=True)
    rows = []
    for case in args.cases.split(","):
        n, d = CASES[case]
        results = {}
        for method in ("ours", "graphlearning"):
            runs = [run_child(method, n, d, args.gl_solver, args.timeout) for _ in range(args.repeats)]
            results[method] = r = median_of(runs)
            shown = r.get("error") or (f"{r['seconds']:.2f} s, {r['peak'] / GIB:.2f} GiB, accuracy {r['accuracy']:.4f}, "
                                       + ", ".join(f"{k} {v:.2f} s" for k, v in r["stages"].items()))
            print(f"{case:8s} {method:14s} {shown}", flush=True)
        rows.append((case, results))
    print(f"\nload average at the end: {os.getloadavg()[0]:.2f}\n")
    print("| case | method | fit time (s) | peak RSS (GiB) | accuracy (unlabeled) |")
    print("|---|---|---|---|---|")
    for case, results in rows:
        for method, r in results.items():
            if "error" in r:
                print(f"| {case} | {method} | {r['error']} | | |")
            else:
                print(f"| {case} | {method} | {r['seconds']:.2f} | {r['peak'] / GIB:.2f} | {r['accuracy']:.4f} |")
    print()
    for case, results in rows:
        ours, peer = results["ours"], results["graphlearning"]
        if "error" in ours or "error" in peer:
            print(f"{case}: time / graphlearning: a fit failed")
            continue
        ratio = ours["seconds"] / peer["seconds"]
        print(f"{case}: time / graphlearning = {ratio:.2f} (goal <= 0.5) {'ok' if ratio <= 0.5 else 'MISSED'}")


if __name__ == "__main__":
    main()
