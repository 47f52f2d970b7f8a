"""Tree-cut method at scale: the dense and the scalable path of TreeCutClustering side by side.

Every fit runs in a fresh interpreter, so that its peak resident memory (ru_maxrss, the whole
process: interpreter, data and fit) belongs to it alone; each figure is the median of --repeats
such children. Beside the wall-clock time, the CPU time the fit used (all its threads): on a busy
machine it tells the work apart from the waiting. Data: blobs (``sklearn.datasets.make_blobs``, 10 centres unless said otherwise)
with 1% of the samples labeled by their blob.

    .venv/bin/python benchmarks/tree_cut_scale.py                # all cases below
    .venv/bin/python benchmarks/tree_cut_scale.py --case 20000x8  # one case
    .venv/bin/python benchmarks/tree_cut_scale.py --memory-fit   # dense peak memory vs tree_cut_memory
    .venv/bin/python benchmarks/tree_cut_scale.py --crossover    # small n: where dense stops being faster

Cases and goals (fit time, peak memory of the process):
- 1000000 x 3, scalable: <= 60 s, <= 3 GB
- 100000 x 8, scalable: <= 180 s, <= 1.5 GB
- 20000 x 8, dense and scalable: scalable >= 3 x faster
- 20000 x 8 with 200 classes, scalable: accepted

With mlpack installed (an optional extra, never needed), its ``emst`` is timed on the same data
beside our spanning-tree stage. Run heavy cases under `flock /tmp/sorvane-bench.lock`.
"""

import argparse
import json
import os
import resource
import statistics
import subprocess
import sys
import time

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
GIB = 2**30
CASES = {
    "1000000x3": dict(n=1_000_000, dims=3, centers=10, paths=["scalable"], goal_seconds=60, goal_gib=3.0),
    "100000x8": dict(n=100_000, dims=8, centers=10, paths=["scalable"], goal_seconds=180, goal_gib=1.5),
    "20000x8": dict(n=20_000, dims=8, centers=10, paths=["dense", "scalable"], goal_speedup=3.0),
    "20000x8-200classes": dict(n=20_000, dims=8, centers=200, paths=["scalable"]),
}


def data(n, dims, centers):
    import numpy as np
    from sklearn.datasets import make_blobs

    X, truth = make_blobs(n_samples=n, n_features=dims, centers=centers, random_state=0)
    rng = np.random.default_rng(1)
    y = np.full(n, -1)
    labeled = rng.choice(n, size=max(1, n // 100), replace=False)
    y[labeled] = truth[labeled]
    for c in range(centers):  # every blob labeled at least once, so that all classes are there
        first = np.flatnonzero(truth == c)[0]
        y[first] = c
    return np.ascontiguousarray(X), y


def child(path, n, dims, centers):
    sys.path.insert(0, ROOT)
    X, y = data(n, dims, centers)
    before = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss * 1024
    usage = resource.getrusage(resource.RUSAGE_SELF)
    cpu_before = usage.ru_utime + usage.ru_stime
    if path == "mlpack":
        import mlpack

        start = time.perf_counter()
        mlpack.emst(input_=X)
        seconds, stages, classes = time.perf_counter() - start, {}, 0
    else:
        from sorvane import TreeCutClustering

        start = time.perf_counter()
        model = TreeCutClustering(algorithm=path).fit(X, y)
        seconds = time.perf_counter() - start
        stages = {k: round(v, 3) for k, v in model.stage_times_.items() if k != "total"}
        classes = int(model.classes_.size)
    usage = resource.getrusage(resource.RUSAGE_SELF)
    peak = usage.ru_maxrss * 1024
    cpu = usage.ru_utime + usage.ru_stime - cpu_before
    print(json.dumps({"seconds": seconds, "cpu": cpu, "peak": peak, "before": before, "stages": stages,
                      "classes": classes}))


def run_child(path, n, dims, centers):
    out = subprocess.run(
        [sys.executable, __file__, "--child", path, str(n), str(dims), str(centers)],
        check=True, capture_output=True, text=True,
    ).stdout
    return json.loads(out.strip().splitlines()[-1])


def measure(path, n, dims, centers, repeats):
    runs = [run_child(path, n, dims, centers) for _ in range(repeats)]
    return {
        "seconds": statistics.median(r["seconds"] for r in runs),
        "spread": (min(r["seconds"] for r in runs), max(r["seconds"] for r in runs)),
        "cpu": statistics.median(r["cpu"] for r in runs),
        "peak": statistics.median(r["peak"] for r in runs),
        "extra": statistics.median(r["peak"] - r["before"] for r in runs),
        "stages": runs[len(runs) // 2]["stages"],
        "classes": runs[0]["classes"],
    }


def report(name, case, repeats):
    print(f"== {name}: n={case['n']}, {case['dims']} dims, {case['centers']} centres, 1% labeled, median of {repeats}")
    results = {}
    paths = list(case["paths"])
    try:
        import mlpack  # noqa: F401

        if case["dims"] <= 8 and "mlpack" not in paths:
            paths.append("mlpack")
    except ImportError:
        pass
    for path in paths:
        r = measure(path, case["n"], case["dims"], case["centers"], repeats)
        results[path] = r
        what = "emst (tree only)" if path == "mlpack" else path
        print(f"  {what:17s} fit {r['seconds']:8.2f} s ({r['spread'][0]:.2f}-{r['spread'][1]:.2f}, CPU {r['cpu']:.2f} s)  "
              f"peak RSS {r['peak'] / GIB:6.2f} GiB (fit adds {r['extra'] / GIB:5.2f})  classes {r['classes']}  {r['stages']}")
    scalable = results.get("scalable")
    if scalable and "goal_seconds" in case:
        print(f"  goal: <= {case['goal_seconds']} s and <= {case['goal_gib']} GB: "
              f"{scalable['seconds']:.1f} s ({scalable['seconds'] / case['goal_seconds']:.2f} of it), "
              f"{scalable['peak'] / 1e9:.2f} GB ({scalable['peak'] / 1e9 / case['goal_gib']:.2f} of it)")
    if scalable and "dense" in results:
        speedup = results["dense"]["seconds"] / scalable["seconds"]
        cpu_ratio = results["dense"]["cpu"] / scalable["cpu"]
        print(f"  scalable {speedup:.1f} x faster than dense (goal {case.get('goal_speedup', 1)} x; CPU time {cpu_ratio:.1f} x less); "
              f"memory {results['dense']['peak'] / scalable['peak']:.1f} x less")
    if scalable and "mlpack" in results:
        tree = scalable["stages"].get("spanning_tree", scalable["seconds"])
        print(f"  our spanning tree {tree:.2f} s beside emst {results['mlpack']['seconds']:.2f} s "
              f"({tree / results['mlpack']['seconds']:.2f} x its time)")


def memory_fit(sizes, repeats):
    sys.path.insert(0, ROOT)
    from sorvane import tree_cut_memory

    print("== dense path: memory the fit adds (peak RSS minus RSS before it) beside tree_cut_memory")
    for n in sizes:
        r = measure("dense", n, 8, 10, repeats)
        estimate, parts = tree_cut_memory(n)
        rest = r["extra"] - parts["pairwise distances"] - parts["square distance matrix"]
        print(f"  n={n:6d}: measured {r['extra'] / GIB:6.3f} GiB, estimate {estimate / GIB:6.3f} GiB "
              f"(ratio {estimate / r['extra']:.2f}); beyond the two matrices {rest / n:8.0f} bytes per sample")


def crossover(sizes, repeats):
    print("== small problems: dense beside scalable (fit time, median)")
    for n in sizes:
        dense = measure("dense", n, 8, 10, repeats)["seconds"]
        scalable = measure("scalable", n, 8, 10, repeats)["seconds"]
        print(f"  n={n:6d}: dense {dense:7.3f} s, scalable {scalable:7.3f} s, dense/scalable {dense / scalable:5.2f}")


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--case", choices=sorted(CASES), action="append")
    parser.add_argument("--repeats", type=int, default=3)
    parser.add_argument("--memory-fit", action="store_true")
    parser.add_argument("--crossover", action="store_true")
    parser.add_argument("--child", nargs=4, help=argparse.SUPPRESS)
    args = parser.parse_args()
    if args.child:
        path, n, dims, centers = args.child
        child(path, int(n), int(dims), int(centers))
    elif args.memory_fit:
        memory_fit([4000, 8000, 12000, 16000], args.repeats)
    elif args.crossover:
        crossover([500, 1000, 2000, 4000, 8000], args.repeats)
    else:
        for name in args.case or CASES:
            report(name, CASES[name], args.repeats)


if __name__ == "__main__":
    main()
