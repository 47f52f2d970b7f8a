"""Graph method at scale: GraphClustering beside LabelSpreading and a kNN classifier, and beside
the commit before the scalable graph stages.

Data: make_blobs (10 centres, default spread, seed 0), 1% of the samples labeled (seed 0); the
200k x 3 case is graph_method.py's: standard normal samples, 200 labeled, 5 random classes. Each
fit runs in a fresh child process, which reports its fit time, its peak RSS (the whole process,
data included) and the accuracy on the unlabeled samples; figures are medians over --repeats
children. The peers run with n_jobs=-1. The kNN classifier is fitted on the labeled samples and
predicts the others (its time is both).

    .venv/bin/python benchmarks/graph_scale.py [--cases 1M-3,100k-32,3M-3,200k-3-before]
                                               [--repeats 3] [--before 1aba197] [--timeout 900]
                                               [--ours SOURCE_TREE]

Run it under `flock /tmp/sorvane-bench.lock` (the 1M and 3M cases take minutes and gigabytes).
The "before" case builds the older commit once into build/before-<commit> (git archive + CMake).
"""

import argparse
import json
import os
import statistics
import subprocess
import sys
import tempfile

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
GIB = 2**30

# (name, n, d, peers, goals): goals as (what, limit) on ours.
CASES = {
    "1M-3": (1_000_000, 3, ["ours", "LabelSpreading", "KNeighborsClassifier"],
             [("time / LabelSpreading", 1.0), ("peak RSS GiB", 2.0)]),
    "100k-32": (100_000, 32, ["ours", "LabelSpreading", "KNeighborsClassifier"],
                [("time / LabelSpreading", 0.5)]),
    # LabelSpreading needs about 100 s and 2 GB here: it runs once beside ours (--peer-repeats).
    "3M-3": (3_000_000, 3, ["ours", "LabelSpreading", "KNeighborsClassifier"],
             [("time s", 600.0), ("peak RSS GiB", 8.0)]),
    "200k-3-before": (200_000, 3, ["ours", "before"], [("time / before", 1.1)]),
}

CHILD = r"""
import json, resource, sys, time
sys.path.insert(0, {root!r})
resource.setrlimit(resource.RLIMIT_FSIZE, ({file_limit}, {file_limit}))  # a fit must write no big file
import numpy as np
case, method = {case!r}, {method!r}
n, d = {n}, {d}
if case.startswith("200k"):
    rng = np.random.default_rng(0)
    X = rng.standard_normal((n, d))
    truth = rng.integers(0, 5, n)
    y = np.full(n, -1)
    labeled = rng.choice(n, 200, replace=False)
else:
    from sklearn.datasets import make_blobs
    X, truth = make_blobs(n_samples=n, n_features=d, centers=10, random_state=0)
    rng = np.random.default_rng(0)
    y = np.full(n, -1)
    labeled = rng.choice(n, n // 100, replace=False)
y[labeled] = truth[labeled]
unlabeled = y == -1
if method in ("ours", "before"):
    from sorvane import GraphClustering
    import warnings
    warnings.simplefilter("ignore")
    start = time.perf_counter()
    labels = GraphClustering(k=10).fit(X, y).labels_
elif method == "LabelSpreading":
    from sklearn.semi_supervised import LabelSpreading
    start = time.perf_counter()
    labels = LabelSpreading(kernel="knn", n_neighbors=10, n_jobs=-1).fit(X, y).transduction_
else:
    from sklearn.neighbors import KNeighborsClassifier
    start = time.perf_counter()
    model = KNeighborsClassifier(n_neighbors=10, n_jobs=-1).fit(X[~unlabeled], y[~unlabeled])
    labels = y.copy()
    labels[unlabeled] = model.predict(X[unlabeled])
seconds = time.perf_counter() - start
peak = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss * 1024
accuracy = float(np.mean(labels[unlabeled] == truth[unlabeled]))
print(json.dumps({{"seconds": seconds, "peak": peak, "accuracy": accuracy}}))
"""


def before_root(commit):
    """A source tree of `commit` with its modules built in place (made once)."""
    target = os.path.join(ROOT, "build", f"before-{commit}")
    marker = os.path.join(target, ".built")
    if os.path.exists(marker):
        return target
    os.makedirs(target, exist_ok=True)
    archive = subprocess.run(["git", "-C", ROOT, "archive", commit], check=True, capture_output=True).stdout
    subprocess.run(["tar", "-x", "-C", target], input=archive, check=True)
    build = os.path.join(target, "build", "dev")
    subprocess.run(["cmake", "-S", target, "-B", build, "-G", "Ninja", "-DSORVANE_INPLACE=ON",
                    f"-DPython_EXECUTABLE={sys.executable}"], check=True, capture_output=True)
    subprocess.run(["cmake", "--build", build], check=True, capture_output=True)
    open(marker, "w").close()
    return target


def run_child(case, method, n, d, root, timeout):
    code = CHILD.format(root=root, case=case, method=method, n=n, d=d, file_limit=2 * GIB)
    with tempfile.TemporaryDirectory() as scratch:  # any file a fit writes lands here
        try:
            done = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, timeout=timeout,
                                  cwd=scratch, env={**os.environ, "PYTHONDONTWRITEBYTECODE": "1"})
        except subprocess.TimeoutExpired:
            return {"error": f"over {timeout} s"}
    if done.returncode != 0:
        last = (done.stderr.strip().splitlines() or ["exit status %d" % done.returncode])[-1]
        return {"error": last[:120]}
    return json.loads(done.stdout.strip().splitlines()[-1])


def median_of(runs):
    good = [r for r in runs if "error" not in r]
    if not good:
        return runs[0]
    return {key: statistics.median(r[key] for r in good) for key in ("seconds", "peak", "accuracy")}


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--cases", default=",".join(CASES))
    parser.add_argument("--repeats", type=int, default=3)
    parser.add_argument("--peer-repeats", type=int, default=None,
                        help="children per peer in the 3M case (default 1; others use --repeats)")
    parser.add_argument("--before", default="1aba197", help="the commit before the scalable graph stages")
    parser.add_argument("--timeout", type=float, default=900.0, help="seconds per child")
    parser.add_argument("--ours", default=ROOT, help="source tree (with built modules) to run as ours")
    args = parser.parse_args()

    rows = []
    for case in args.cases.split(","):
        n, d, methods, goals = CASES[case]
        results = {}
        for method in methods:
            root = before_root(args.before) if method == "before" else args.ours
            repeats = args.repeats
            if case == "3M-3" and method != "ours":
                repeats = args.peer_repeats or 1
            # Alternate nothing: each method's children run back to back, one at a time.
            runs = [run_child(case, method, n, d, root, args.timeout) for _ in range(repeats)]
            results[method] = median_of(runs)
            r = results[method]
            shown = r.get("error") or f"{r['seconds']:.2f} s, {r['peak'] / GIB:.2f} GiB, accuracy {r['accuracy']:.4f}"
            print(f"{case:14s} {method:21s} {shown}  ({repeats} run{'s' if repeats > 1 else ''})", flush=True)
        rows.append((case, results, goals))

    print()
    print("| case | method | fit time (s) | peak RSS (GiB) | accuracy (unlabeled) |")
    print("|---|---|---|---|---|")
    for case, results, _ in rows:
        for method, r in results.items():
            if "error" in r:
                print(f"| {case} | {method} | {r['error']} | | |")
            else:
                print(f"| {case} | {method} | {r['seconds']:.2f} | {r['peak'] / GIB:.2f} | {r['accuracy']:.4f} |")
    print()
    for case, results, goals in rows:
        ours = results.get("ours", {})
        for what, limit in goals:
            if "error" in ours:
                print(f"{case}: {what}: ours failed ({ours['error']})")
                continue
            if what.startswith("time / "):
                peer = results.get(what.split(" / ")[1], {})
                if "error" in peer or not peer:
                    print(f"{case}: {what}: peer failed ({peer.get('error')})")
                    continue
                value = ours["seconds"] / peer["seconds"]
            elif what == "time s":
                value = ours["seconds"]
            else:
                value = ours["peak"] / GIB
            print(f"{case}: {what} = {value:.2f} (goal <= {limit}) {'ok' if value <= limit else 'MISSED'}")


if __name__ == "__main__":
    main()
