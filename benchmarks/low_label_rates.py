"""Accuracy at very few labels: Poisson learning and the selector beside LabelSpreading and
graphlearning's label-free methods, on identical draws.

Data (each raw and standardised): scikit-learn's iris, wine, breast cancer and digits; two moons
(500 samples, noise 0.1); blobs in 10 dimensions (1000 samples, 5 centres, spread 3); a
20-dimensional classification with 6 informative and 14 noise features (1000 samples, 3
classes). Labels: 1, 3, 5 and 10 per class, drawn uniformly within each class with seeds
0 .. --draws - 1; every column sees the same labels. Score: accuracy on the unlabeled samples (a
sample left unlabeled counts as wrong), mean over the draws.

Columns. Ours: "poisson" (PoissonClustering), "laplace" and "both" (the same with
equation="laplace" and "both"), "graph", "tree cut", "density" (defaults) and
"auto" (AutoClustering). Peers: LabelSpreading with the knn and the rbf kernel (defaults), and
graphlearning's poisson, laplace(reweighting="poisson") and randomwalk (defaults) on its own
exact k-d tree graph, knn(X, 10).

Goals (printed with the figures): at 1 label per class, the mean of "poisson" over the rows at
least that of graphlearning's poisson, and "auto" on no row more than 3 points below the best
peer; at 3 and 10 labels per class, "auto" within 1 point of the best peer on every row.

graphlearning is installed by this script only: without it, the script makes a virtual
environment at build/bench-venv (or --venv), installs graphlearning there and runs itself again
in it, with the sorvane it was started with first on the path. One command:

    .venv/bin/python benchmarks/low_label_rates.py [--draws 10] [--per-class 1,3,5,10]
        [--sets iris,moons] [--columns poisson,auto] [--recompute auto] [--cache results.json] [--jobs 2]

With an in-place development build put the tree first (PYTHONPATH=.), else the installed
sorvane is measured. --cache keeps every figure computed in a JSON file and computes only the
missing ones (--recompute names columns to compute again); --columns limits the columns
computed and shown.
"""

import argparse
import json
import os
import subprocess
import sys
import warnings

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))

SETS = ["iris", "wine", "breast cancer", "digits", "moons", "blobs 10-d", "classification 20-d"]
OURS = ["poisson", "laplace", "both", "graph", "tree cut", "density", "auto"]
PEERS = ["LS knn", "LS rbf", "gl poisson", "gl laplace-p", "gl randomwalk"]


def ensure_graphlearning(venv):
    """Runs the benchmark that was started (this script or one importing this function) again inside a
    virtual environment holding graphlearning, if needed."""
    try:
        import graphlearning  # noqa: F401
        return
    except ImportError:
        pass
    if os.environ.get("SORVANE_BENCH_REEXEC"):
        sys.exit("graphlearning could not be imported in the benchmark environment")
    python = os.path.join(venv, "bin", "python")
    if not os.path.exists(python):
        print(f"making {venv} with graphlearning (once)", flush=True)
        subprocess.run([sys.executable, "-m", "venv", venv], check=True)
        subprocess.run([python, "-m", "pip", "install", "-q", "graphlearning", "scikit-learn", "scipy", "numpy"],
                       check=True)
    import sorvane

    home = os.path.dirname(os.path.dirname(os.path.abspath(sorvane.__file__)))
    env = dict(os.environ, SORVANE_BENCH_REEXEC="1",
               PYTHONPATH=os.pathsep.join([home] + [p for p in [os.environ.get("PYTHONPATH")] if p]))
    sys.exit(subprocess.run([python, os.path.abspath(sys.argv[0])] + sys.argv[1:], env=env).returncode)


def load(name):
    from sklearn import datasets

    if name == "moons":
        return datasets.make_moons(n_samples=500, noise=0.1, random_state=0)
    if name == "blobs 10-d":
        return datasets.make_blobs(n_samples=1000, n_features=10, centers=5, cluster_std=3.0, random_state=0)
    if name == "classification 20-d":
        return datasets.make_classification(n_samples=1000, n_features=20, n_informative=6, n_redundant=0,
                                            n_repeated=0, n_classes=3, random_state=0)
    loader = {"iris": datasets.load_iris, "wine": datasets.load_wine, "breast cancer": datasets.load_breast_cancer,
              "digits": datasets.load_digits}[name]
    return loader(return_X_y=True)


def draw_labels(y, per_class, seed):
    """-1 everywhere but ``per_class`` samples of every class, drawn with ``seed``."""
    import numpy as np

    rng = np.random.default_rng(seed)
    partial = np.full(y.shape, -1)
    for value in np.unique(y):
        members = np.flatnonzero(y == value)
        partial[rng.choice(members, size=per_class, replace=False)] = value
    return partial


def fit_column(column, X, partial):
    """The completed labelling (-1 where a column leaves a sample unlabeled)."""
    import numpy as np

    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        if column.startswith("gl "):
            import graphlearning as gl

            indices, distances = gl.weightmatrix.knnsearch(X, 10, method="kdtree")
            W = gl.weightmatrix.knn(X, 10, knn_data=(indices, distances))
            model = {"gl poisson": lambda: gl.ssl.poisson(W),
                     "gl laplace-p": lambda: gl.ssl.laplace(W, reweighting="poisson"),
                     "gl randomwalk": lambda: gl.ssl.randomwalk(W)}[column]()
            train = np.flatnonzero(partial >= 0)
            try:
                return np.asarray(model.fit_predict(train, partial[train]))
            except Exception:  # a failed solve (e.g. a graph in pieces) labels nothing
                return np.full(partial.shape, -1)
        if column.startswith("LS "):
            from sklearn.semi_supervised import LabelSpreading

            return LabelSpreading(kernel=column[3:]).fit(X, partial).transduction_
        import sorvane

        model = {"poisson": lambda: sorvane.PoissonClustering(n_jobs=1),
                 "laplace": lambda: sorvane.PoissonClustering(equation="laplace", n_jobs=1),
                 "both": lambda: sorvane.PoissonClustering(equation="both", n_jobs=1),
                 "graph": lambda: sorvane.GraphClustering(n_jobs=1),
                 "tree cut": lambda: sorvane.TreeCutClustering(n_jobs=1),
                 "density": lambda: sorvane.DensityClustering(n_jobs=1),
                 "auto": lambda: sorvane.AutoClustering(n_jobs=1)}[column]()
        return np.asarray(model.fit(X, partial).labels_)


def run_task(task):
    """Accuracy of every column in ``task`` on one row, labels per class and draw."""
    import numpy as np
    from sklearn.preprocessing import StandardScaler

    name, standardized, per_class, seed, columns = task
    X, y = load(name)
    X = np.ascontiguousarray(StandardScaler().fit_transform(X) if standardized else X, dtype=np.float64)
    partial = draw_labels(y, per_class, seed)
    hidden = partial == -1
    found = {}
    for column in columns:
        labels = fit_column(column, X, partial)
        found[column] = float(np.mean(labels[hidden] == y[hidden]))
    return task[:4], found


def key(row, standardized, per_class, seed, column):
    return f"{row}|{'std' if standardized else 'raw'}|{per_class}|{seed}|{column}"


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--draws", type=int, default=10)
    parser.add_argument("--per-class", default="1,3,5,10")
    parser.add_argument("--sets", default=",".join(SETS))
    parser.add_argument("--columns", default=",".join(OURS + PEERS))
    parser.add_argument("--recompute", default="")
    parser.add_argument("--cache", default=None)
    parser.add_argument("--jobs", type=int, default=2)
    parser.add_argument("--venv", default=os.path.join(ROOT, "build", "bench-venv"))
    args = parser.parse_args()
    ensure_graphlearning(args.venv)
    os.environ.setdefault("OMP_NUM_THREADS", "1")
    os.environ.setdefault("OPENBLAS_NUM_THREADS", "1")

    import multiprocessing

    import numpy as np

    sets = [s.strip() for s in args.sets.split(",")]
    per_classes = [int(p) for p in args.per_class.split(",")]
    columns = [c.strip() for c in args.columns.split(",")]
    recompute = set(c.strip() for c in args.recompute.split(",") if c.strip())
    ours = [c for c in OURS if c in columns]
    peers = [c for c in PEERS if c in columns]
    results = {}
    if args.cache and os.path.exists(args.cache):
        with open(args.cache) as handle:
            results = json.load(handle)
    tasks = []
    for name in sets:
        for standardized in (False, True):
            for per_class in per_classes:
                for seed in range(args.draws):
                    missing = [c for c in columns
                               if c in recompute or key(name, standardized, per_class, seed, c) not in results]
                    if missing:
                        tasks.append((name, standardized, per_class, seed, missing))
    if tasks:
        print(f"{len(tasks)} fits of a row, labels per class and draw to run", flush=True)
        with multiprocessing.get_context("spawn").Pool(args.jobs) as pool:
            for done, ((name, standardized, per_class, seed), found) in enumerate(pool.imap_unordered(run_task, tasks)):
                for column, value in found.items():
                    results[key(name, standardized, per_class, seed, column)] = value
                if args.cache and (done % 20 == 19 or done == len(tasks) - 1):
                    with open(args.cache, "w") as handle:
                        json.dump(results, handle, indent=0, sort_keys=True)

    def mean(name, standardized, per_class, column):
        return float(np.mean([results[key(name, standardized, per_class, s, column)] for s in range(args.draws)]))

    header = ["data", "labels/class"] + columns + ["best peer"]
    goals = []
    for per_class in per_classes:
        print(f"\n## {per_class} label{'s' if per_class > 1 else ''} per class (mean accuracy over {args.draws} draws)\n")
        print("| " + " | ".join(header) + " |")
        print("|" + "|".join(["---"] * len(header)) + "|")
        rows = []
        for name in sets:
            for standardized in (False, True):
                figures = {c: mean(name, standardized, per_class, c) for c in columns}
                best_peer = max([figures[c] for c in peers] or [np.nan])
                rows.append((f"{name} ({'std' if standardized else 'raw'})", figures, best_peer))
                print(f"| {rows[-1][0]} | {per_class} | " + " | ".join(f"{figures[c]:.3f}" for c in columns)
                      + f" | {best_peer:.3f} |")
        means = {c: float(np.mean([r[1][c] for r in rows])) for c in columns}
        print(f"| mean over {len(rows)} rows | {per_class} | " + " | ".join(f"{means[c]:.3f}" for c in columns)
              + f" | {np.mean([r[2] for r in rows]):.3f} |")
        gaps = {c: min(r[1][c] - r[2] for r in rows) for c in ours}
        print("\nworst row against the best peer (points): "
              + ", ".join(f"{c} {100 * g:+.1f}" for c, g in gaps.items()))
        if per_class == 1 and "poisson" in ours and "gl poisson" in peers:
            goals.append((f"1/class: poisson mean {means['poisson']:.3f} >= gl poisson mean {means['gl poisson']:.3f}",
                          means["poisson"] >= means["gl poisson"]))
        if per_class == 1 and "auto" in ours and peers:
            goals.append((f"1/class: auto at most 3 points below the best peer on every row (worst "
                          f"{100 * gaps['auto']:+.1f})", gaps["auto"] >= -0.03))
        if per_class in (3, 10) and "auto" in ours and peers:
            goals.append((f"{per_class}/class: auto within 1 point of the best peer on every row (worst "
                          f"{100 * gaps['auto']:+.1f}; rows missed: "
                          f"{', '.join(r[0] for r in rows if r[1]['auto'] - r[2] < -0.01) or 'none'})",
                          gaps["auto"] >= -0.01))
    print("\n## Goals\n")
    for text, met in goals:
        print(f"- {'met' if met else 'MISSED'}: {text}")


if __name__ == "__main__":
    main()
