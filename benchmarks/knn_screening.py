"""The exact brute-force k-nearest-neighbour search in many dimensions, and the graph fit above it.

Data as in embeddings.py: unit-normalised 20-class Gaussian mixtures (float64), 1% labeled.
For every size: CPU and wall seconds of ``neighbours.kneighbors(X, 10, "brute", 2)`` and of
``GraphClustering(n_jobs=-1).fit`` (exact search), each in a fresh process, with the load average.
``--compare-with FILE`` times another build of the ``neighbours`` module (a copied .so file) in
the same run, alternating with this tree's, and checks that both give identical tables.

    .venv/bin/python benchmarks/knn_screening.py --sizes 50000x384 20000x128 20000x768 20000x48 20000x64 \
        --compare-with /tmp/neighbours_before.so
"""
import argparse
import json
import os
import subprocess
import sys

CHILD = r"""
import importlib.machinery, importlib.util, json, sys, time, resource
import numpy as np
n, d, so, run = int(sys.argv[1]), int(sys.argv[2]), sys.argv[3], sys.argv[4]
rng = np.random.default_rng(0)
centres = rng.standard_normal((20, d))
classes = rng.integers(0, 20, n)
X = centres[classes] + rng.standard_normal((n, d))
X /= np.linalg.norm(X, axis=1, keepdims=True)
y = np.full(n, -1)
labeled = rng.choice(n, max(20, n // 100), replace=False)
y[labeled] = classes[labeled]
import sorvane, sorvane._graph
if so:
    loader = importlib.machinery.ExtensionFileLoader("neighbours", so)
    module = importlib.util.module_from_spec(importlib.util.spec_from_loader("neighbours", loader))
    loader.exec_module(module)
    sorvane._graph.neighbours = module
neighbours = sorvane._graph.neighbours
def cpu():
    usage = resource.getrusage(resource.RUSAGE_SELF)
    return usage.ru_utime + usage.ru_stime
wall, start = time.perf_counter(), cpu()
if run == "search":
    indices, distances = neighbours.kneighbors(X, 10, "brute", 2)
    digest = int(np.bitwise_xor.reduce(indices.ravel() * 1000003 + distances.view(np.int32).ravel()))
else:
    sorvane.GraphClustering(n_jobs=-1).fit(X, y)
    digest = 0
print(json.dumps({"cpu": cpu() - start, "wall": time.perf_counter() - wall, "digest": digest}))
"""


def load():
    return os.getloadavg()[0]


def child(n, d, so, run):
    out = subprocess.run([sys.executable, "-c", CHILD, str(n), str(d), so, run], capture_output=True, text=True,
                         check=True, cwd=os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
    return json.loads(out.stdout.strip().splitlines()[-1])


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    parser.add_argument("--sizes", nargs="+", default=["50000x384"], help="n x d, e.g. 20000x128")
    parser.add_argument("--runs", nargs="+", default=["search", "fit"], choices=["search", "fit"])
    parser.add_argument("--compare-with", default="", help="another build's neighbours .so file")
    parser.add_argument("--repeat", type=int, default=1)
    args = parser.parse_args()
    builds = [("this tree", "")] + ([("compared", args.compare_with)] if args.compare_with else [])
    for size in args.sizes:
        n, d = (int(v) for v in size.split("x"))
        for run in args.runs:
            figures = {name: [] for name, _ in builds}
            digests = set()
            for _ in range(args.repeat):
                for name, so in builds:
                    before = load()
                    result = child(n, d, so, run)
                    figures[name].append(result["cpu"])
                    digests.add(result["digest"])
                    print(f"{n} x {d} {run:6s} {name:9s}: {result['cpu']:7.2f} s CPU, {result['wall']:6.2f} s wall "
                          f"(load {before:.2f} -> {load():.2f})", flush=True)
            if len(builds) == 2:
                ratio = min(figures["this tree"]) / min(figures["compared"])
                same = "" if run != "search" else ("  tables identical" if len(digests) == 1 else "  TABLES DIFFER")
                print(f"{n} x {d} {run:6s} ratio this / compared (best CPU): {ratio:.2f}{same}", flush=True)


if __name__ == "__main__":
    main()
