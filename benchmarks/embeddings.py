"""Every method on embeddings: unit-normalised Gaussian mixtures in 128 to 768 dimensions.

Data: 20 centres drawn from a standard normal in d dimensions, every sample a centre plus normal
noise of spread --noise (per coordinate, as the centres), scaled to unit length, 1% of the samples
labeled (their true class). Each fit runs in a fresh child process: the time of the fit and the
peak RSS of the child in GB of 10^9 bytes (the data's generation included; "data GB" is the peak
before the fit), with the accuracy on all samples, and the CPU time of the fit (user + sys of the
child, all its threads), which a busy machine distorts less than the wall time. Beside the three
methods ("auto" everywhere, n_jobs=-1):

- `X @ X.T`: one matrix product of the data with itself (NumPy, all cores), the floor of an exact
  search by matrix products; the tree cut's goal at 10k x 384 is at most 3 x this;
- `LabelSpreading(kernel="knn", n_jobs=-1)` (scikit-learn's defaults otherwise): the graph
  method's goal is at most 0.5 x this;
- a `KNeighborsClassifier` (n_jobs=-1) fitted on the labeled samples, predicting all: the floor of
  what a user gets from the labels alone;
- `DBSCAN(n_jobs=-1)` with the eps and min_samples the density method chose: the density
  method's goal is at most 1 x this;
- with --dtype float32, the data are float32 (the methods keep them where they can), and the
  density method also runs on a float64 array of the same values ("density_float64"): its labels
  must be those of the float32 fit, and the peaks show what keeping float32 saves;
- with --approximate, GraphClustering, TreeCutClustering and DensityClustering with
  algorithm="approximate" (random_state=0), their labels' agreement with the exact paths', and the
  bare approximate search (neighbours.approximate_kneighbors, k=10) as their floor, with its recall against the
  exact search up to 200000 samples. Past 200000 samples only the approximate runs and the kNN
  classifier run (--exact forces the others).

The ratios are taken within one run (one machine state), as the goals are, of wall and of CPU
time. Run by hand, one size
per call on a busy machine:

    .venv/bin/python benchmarks/embeddings.py --n 10000 --dims 384
    .venv/bin/python benchmarks/embeddings.py --n 50000 --dims 128 384 768 --skip tree_cut
    .venv/bin/python benchmarks/embeddings.py --n 100000 --dims 384 --approximate
    .venv/bin/python benchmarks/embeddings.py --n 1000000 --dims 384 --dtype float32 --approximate
    .venv/bin/python benchmarks/embeddings.py --n 2000 --dims 128 --quick --approximate   # a check that it runs
"""

import argparse
import json
import os
import subprocess
import sys
import tempfile

CHILD = r"""
import base64, json, os, resource, sys, time
import numpy as np

def peak():
    return resource.getrusage(resource.RUSAGE_SELF).ru_maxrss * 1024

def mixture(n, d, noise, dtype, storage, seed=0):
    # Made 8192 rows at a time straight into the wanted type (the same values as made all at once),
    # so that the float64 temporaries stay small beside the fit being measured; values of `dtype`
    # held in an array of `storage`.
    rng = np.random.default_rng(seed)
    centres = rng.standard_normal((20, d))
    classes = rng.integers(0, 20, n)
    X = np.empty((n, d), dtype=storage)
    for start in range(0, n, 8192):
        stop = min(n, start + 8192)
        block = centres[classes[start:stop]] + noise * rng.standard_normal((stop - start, d))
        X[start:stop] = (block / np.linalg.norm(block, axis=1, keepdims=True)).astype(dtype)
    y = np.full(n, -1)
    labeled = rng.choice(n, max(20, n // 100), replace=False)
    y[labeled] = classes[labeled]
    return X, y, classes

n, d, noise, dtype, run, extra = int(sys.argv[1]), int(sys.argv[2]), float(sys.argv[3]), sys.argv[4], sys.argv[5], json.loads(sys.argv[6])
X, y, truth = mixture(n, d, noise, dtype, "float64" if run == "density_float64" else dtype)
data_peak = peak()
# Imports before the clock starts.
if run == "faiss_hnsw":  # in the benchmark's own environment, which holds faiss and NumPy only
    import faiss
else:
    import sklearn.cluster, sklearn.neighbors, sklearn.semi_supervised
    import sorvane

def recall(indices, exact):
    return float(np.mean([len(set(a) & set(b)) / exact.shape[1] for a, b in zip(indices.tolist(), exact.tolist())]))

labels = None
result = {"load": os.getloadavg()[0]}
start, cpu_start = time.perf_counter(), time.process_time()
if run == "product":
    X @ X.T
elif run == "graph":
    labels = sorvane.GraphClustering(n_jobs=-1).fit(X, y).labels_
elif run == "tree_cut":
    labels = sorvane.TreeCutClustering(n_jobs=-1).fit(X, y).labels_
elif run in ("density", "density_float64"):
    model = sorvane.DensityClustering(n_jobs=-1).fit(X, y)
    result["stages"] = {k: round(v, 2) for k, v in model.stage_times_.items()}
    labels = model.labels_
    result["eps"] = float(model.eps_)
    result["min_samples"] = int(model.min_samples)
elif run == "label_spreading":
    labels = sklearn.semi_supervised.LabelSpreading(kernel="knn", n_jobs=-1).fit(X, y).transduction_
elif run == "knn_classifier":
    known = y >= 0
    labels = sklearn.neighbors.KNeighborsClassifier(n_jobs=-1).fit(X[known], y[known]).predict(X)
elif run == "graph_approximate":
    model = sorvane.GraphClustering(algorithm="approximate", random_state=0, n_jobs=-1).fit(X, y)
    labels = model.labels_
    result["stages"] = {k: round(v, 1) for k, v in model.stage_times_.items()}
elif run == "tree_cut_approximate":
    labels = sorvane.TreeCutClustering(algorithm="approximate", random_state=0, n_jobs=-1).fit(X, y).labels_
elif run == "density_approximate":
    model = sorvane.DensityClustering(algorithm="approximate", random_state=0, n_jobs=-1).fit(X, y)
    labels = model.labels_
    result["stages"] = {k: round(v, 1) for k, v in model.stage_times_.items()}
elif run == "approximate_search":
    from sorvane.algorithms.src.scale.binaries import neighbours
    indices, _ = neighbours.approximate_kneighbors(X, 10, os.cpu_count(), 0)  # float32 rows read as they are
    if extra.get("recall"):
        seconds, cpu = time.perf_counter() - start, time.process_time() - cpu_start
        exact, _ = neighbours.kneighbors(np.ascontiguousarray(X, dtype=np.float64), 10, "brute", os.cpu_count())
        np.save(extra["exact"], exact)  # for the floor's recall
        result["recall"] = recall(indices, exact)
        start, cpu_start = time.perf_counter() - seconds, time.process_time() - cpu
elif run == "faiss_hnsw":
    # The floor: an HNSW index (32 links per node, faiss's build effort of 40) built and queried for
    # k = 10 (+1: each row finds itself) with a search effort of 64, on all cores.
    faiss.omp_set_num_threads(os.cpu_count())
    index = faiss.IndexHNSWFlat(d, 32)
    index.hnsw.efSearch = 64
    rows = np.ascontiguousarray(X, dtype=np.float32)
    index.add(rows)
    _, found = index.search(rows, 11)
    seconds, cpu = time.perf_counter() - start, time.process_time() - cpu_start
    own = found == np.arange(n)[:, None]
    found = np.array([row[~mask][:10] for row, mask in zip(found, own)])
    if os.path.exists(extra.get("exact", "")):
        result["recall"] = recall(found, np.load(extra["exact"]))
    start, cpu_start = time.perf_counter() - seconds, time.process_time() - cpu
elif run == "dbscan":
    sklearn.cluster.DBSCAN(eps=extra["eps"], min_samples=extra["min_samples"], n_jobs=-1).fit(X)
else:
    raise SystemExit(f"unknown run {run!r}")
result["seconds"] = time.perf_counter() - start
result["cpu"] = time.process_time() - cpu_start
result["load"] = max(result["load"], os.getloadavg()[0])
result["peak"] = peak()
result["data"] = data_peak
if labels is not None:
    result["accuracy"] = float(np.mean(np.asarray(labels) == truth))
    result["labels"] = base64.b64encode(np.asarray(labels, dtype=np.int8).tobytes()).decode()
print(json.dumps(result))
"""

RUNS = ("product", "graph", "tree_cut", "density", "density_float64", "label_spreading", "knn_classifier", "dbscan",
        "approximate_search", "faiss_hnsw", "graph_approximate", "tree_cut_approximate", "density_approximate")
ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
# faiss (its CPU wheel) is never a dependency of the package: the benchmark installs it into an
# environment of its own, with NumPy, and runs the floor's child there.
ANN_VENV = os.path.join(ROOT, "build", "ann-venv")


def ann_python():
    """The Python of the benchmark's faiss environment, made on first use."""
    python = os.path.join(ANN_VENV, "bin", "python")
    if not os.path.exists(python):
        print(f"making {ANN_VENV} with faiss-cpu (once)", flush=True)
        subprocess.run([sys.executable, "-m", "venv", ANN_VENV], check=True)
        subprocess.run([python, "-m", "pip", "install", "-q", "faiss-cpu", "numpy"], check=True)
    return python
# Exact runs, too slow past this many samples (hours at a million), and runs left out by default.
EXACT_RUNS = ("product", "graph", "tree_cut", "density", "density_float64", "label_spreading", "dbscan")
EXACT_UP_TO = 200000


def run_child(n, d, noise, dtype, run, extra, timeout):
    python = ann_python() if run == "faiss_hnsw" else sys.executable
    command = [python, "-c", CHILD, str(n), str(d), str(noise), dtype, run, json.dumps(extra)]
    try:
        done = subprocess.run(command, capture_output=True, text=True, timeout=timeout)
    except subprocess.TimeoutExpired:
        return {"error": f"over {timeout} s"}
    if done.returncode != 0:
        return {"error": done.stderr.strip().splitlines()[-1] if done.stderr.strip() else f"exit {done.returncode}"}
    return json.loads(done.stdout.strip().splitlines()[-1])


def agreement(a, b):
    import base64

    import numpy as np

    x = np.frombuffer(base64.b64decode(a["labels"]), dtype=np.int8)
    y = np.frombuffer(base64.b64decode(b["labels"]), dtype=np.int8)
    return float(np.mean(x == y))


def ratio(results, a, b, key="seconds"):
    x, y = results.get(a, {}).get(key), results.get(b, {}).get(key)
    return f"{x / y:.2f}" if x and y else "-"


def ratios(results, a, b):
    """Wall and CPU time ratios of runs a and b."""
    return f"{ratio(results, a, b):>6} {ratio(results, a, b, 'cpu'):>6}"


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    parser.add_argument("--n", type=int, nargs="+", default=[10000])
    parser.add_argument("--dims", type=int, nargs="+", default=[128, 384, 768])
    parser.add_argument("--noise", type=float, default=1.0)
    parser.add_argument("--dtype", choices=["float64", "float32"], default="float64")
    parser.add_argument("--skip", nargs="*", default=[], choices=RUNS)
    parser.add_argument("--timeout", type=float, default=1800)
    parser.add_argument("--quick", action="store_true", help="a short timeout: a check that everything runs")
    parser.add_argument("--approximate", action="store_true",
                        help="also the approximate paths (graph, tree cut, density) and the bare approximate search, with its "
                             f"recall against the exact search up to {EXACT_UP_TO} samples")
    parser.add_argument("--exact", action="store_true", help=f"the exact runs past {EXACT_UP_TO} samples too")
    args = parser.parse_args()
    timeout = 120 if args.quick else args.timeout
    with tempfile.TemporaryDirectory() as scratch:  # the exact neighbours, for the floor's recall
        for n in args.n:
            for d in args.dims:
                measure(n, d, args, timeout, os.path.join(scratch, f"exact-{n}-{d}.npy"))


def measure(n, d, args, timeout, exact_file):
    """Every run asked for at one size, each in a fresh child, and the table of their figures."""
    results = {}
    for run in RUNS:
        if run in args.skip or (run in EXACT_RUNS and n > EXACT_UP_TO and not args.exact):
            continue
        if run == "product" and n > 20000:
            continue  # an n x n float64 matrix: the goal is taken at 10k
        extra = {"recall": n <= EXACT_UP_TO, "exact": exact_file}
        if run == "dbscan":
            density = results.get("density", {})
            if "eps" not in density:
                continue
            extra = {"eps": density["eps"], "min_samples": density["min_samples"]}
        elif run == "density_float64" and args.dtype != "float32":
            continue
        elif run in ("approximate_search", "faiss_hnsw") and not args.approximate:
            continue
        elif run.endswith("_approximate") and not args.approximate:
            continue
        results[run] = run_child(n, d, args.noise, args.dtype, run, extra, timeout)
    print(f"\n{n} x {d} ({args.dtype}, noise {args.noise})")
    print(f"{'run':<22}{'seconds':>10}{'CPU s':>8}{'load':>6}{'peak GB':>10}{'data GB':>10}{'accuracy':>10}")
    for run, result in results.items():
        if "error" in result:
            print(f"{run:<22}  {result['error']}")
            continue
        accuracy = f"{result['accuracy']:.3f}" if "accuracy" in result else "-"
        note = f"  recall {result['recall']:.4f}" if "recall" in result else ""
        exact_run = run.removesuffix("_approximate").removesuffix("_float64")
        if run != exact_run and "labels" in results.get(exact_run, {}):
            note += f"  labels as {exact_run}'s: {agreement(result, results[exact_run]):.4f}"
        print(f"{run:<22}{result['seconds']:>10.2f}{result['cpu']:>8.1f}{result['load']:>6.1f}"
              f"{result['peak'] / 1e9:>10.2f}{result['data'] / 1e9:>10.2f}{accuracy:>10}{note}")
        if "stages" in result and run in ("graph_approximate", "density", "density_float64", "density_approximate"):
            print(" " * 24 + ", ".join(f"{stage} {seconds:.1f} s" for stage, seconds in result["stages"].items()))
    print("ratios (wall, CPU; goal):")
    print(f"  graph / LabelSpreading      {ratios(results, 'graph', 'label_spreading')}  (<= 0.5)")
    print(f"  tree cut / graph            {ratios(results, 'tree_cut', 'graph')}  (<= 1.5)")
    print(f"  tree cut / X @ X.T          {ratios(results, 'tree_cut', 'product')}  (<= 3 at 10k x 384)")
    print(f"  density / DBSCAN            {ratios(results, 'density', 'dbscan')}  (<= 1)")
    if "density_float64" in results:
        print(f"  density float32 / float64   {ratios(results, 'density', 'density_float64')}  "
              f"(peak GB {ratio(results, 'density', 'density_float64', 'peak')})")
    print(f"  graph / kNN classifier      {ratios(results, 'graph', 'knn_classifier')}")
    if args.approximate:
        print(f"  approximate graph / search  {ratios(results, 'graph_approximate', 'approximate_search')}"
              "  (goal at 1M x 384 float32: fit <= 600 s, <= 8 GB)")
        print(f"  approximate graph / faiss   {ratios(results, 'graph_approximate', 'faiss_hnsw')}"
              "  (faiss's HNSW build + query for k = 10: the floor)")
        print(f"  our search / faiss          {ratios(results, 'approximate_search', 'faiss_hnsw')}")


if __name__ == "__main__":
    main()
