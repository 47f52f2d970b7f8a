"""The selector (AutoClustering) beside LabelSpreading (knn and rbf kernels) and the three methods'
defaults, in accuracy on the hidden labels.

Data: the classification sets that ship inside scikit-learn (iris, wine, breast cancer, digits)
and three classic shapes (two moons, two concentric circles, three blobs; 500 samples), each raw
and standardised, with 2% and 10% of each class's labels kept (at least one per class). Every
row is the mean over --draws stratified draws of the kept labels (seeds --first-draw, and on;
another first draw checks the figures on other draws). All columns
see the same data and the same labels; the selector may standardise the features itself (one of
its choices), the other columns take them as the row gives them. "selector s" is the selector's
mean fit time.

Goal: on every row whose draws all give each class at least two labeled samples, the selector is
at most 1 point below the best other column, and the highest on most of those rows. Rows where
some class has a single label (the selector then falls back to a fixed method) are marked "*".

    .venv/bin/python benchmarks/model_selection.py [--draws 5] [--first-draw 0] [--sets iris,moons]
        [--fractions 0.02,0.1]
"""

import argparse
import sys
import time
import warnings

import numpy as np
from sklearn import datasets
from sklearn.preprocessing import StandardScaler
from sklearn.semi_supervised import LabelSpreading

from sorvane import AutoClustering, DensityClustering, GraphClustering, TreeCutClustering

SHAPES = {
    "moons": lambda: datasets.make_moons(n_samples=500, noise=0.1, random_state=0),
    "circles": lambda: datasets.make_circles(n_samples=500, noise=0.05, factor=0.5, random_state=0),
    "blobs": lambda: datasets.make_blobs(n_samples=500, centers=3, cluster_std=1.5, random_state=0),
}
BUNDLED = {
    "iris": datasets.load_iris,
    "wine": datasets.load_wine,
    "breast cancer": datasets.load_breast_cancer,
    "digits": datasets.load_digits,
}
COLUMNS = {
    "selector": AutoClustering,
    "LS knn": lambda: LabelSpreading(kernel="knn"),
    "LS rbf": lambda: LabelSpreading(kernel="rbf"),
    "graph": GraphClustering,
    "tree cut": TreeCutClustering,
    "density": DensityClustering,
}


def load(name):
    if name in SHAPES:
        return SHAPES[name]()
    return BUNDLED[name](return_X_y=True)


def stratified_labels(y, fraction, seed):
    """-1 everywhere but ``fraction`` of each class (at least one), drawn with ``seed``."""
    rng = np.random.default_rng(seed)
    partial = np.full_like(y, -1)
    for value in np.unique(y):
        members = np.flatnonzero(y == value)
        count = max(1, int(round(fraction * members.size)))
        partial[rng.choice(members, size=count, replace=False)] = value
    return partial


def accuracy(name, X, y, partial):
    """Accuracy on the hidden labels and the fit's time in seconds."""
    model = COLUMNS[name]()
    start = time.perf_counter()
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")  # LabelSpreading's iteration limit, the selector's fallback
        model.fit(X, partial)
    elapsed = time.perf_counter() - start
    labels = np.asarray(model.transduction_)
    hidden = partial == -1
    return float(np.mean(labels[hidden] == y[hidden])), elapsed


def main(argv=None):
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--draws", type=int, default=5)
    parser.add_argument("--first-draw", type=int, default=0, help="seed of the first draw of the kept labels")
    parser.add_argument("--sets", default=",".join([*BUNDLED, *SHAPES]))
    parser.add_argument("--fractions", default="0.02,0.1")
    args = parser.parse_args(argv)
    fractions = [float(f) for f in args.fractions.split(",")]
    names = list(COLUMNS)
    header = ["data set", "scaling", "labeled", *names, "selector - best other", "selector s"]
    print("| " + " | ".join(header) + " |")
    print("|" + "|".join("---" for _ in header) + "|")
    judged = within = highest = 0
    started = time.perf_counter()
    for set_name in args.sets.split(","):
        X_raw, y = load(set_name)
        for scaling in ("raw", "standardised"):
            X = X_raw if scaling == "raw" else StandardScaler().fit_transform(X_raw)
            for fraction in fractions:
                scores = {name: [] for name in names}
                selector_times = []
                enough = True
                for draw in range(args.first_draw, args.first_draw + args.draws):
                    partial = stratified_labels(y, fraction, draw)
                    enough &= bool(np.unique(partial[partial >= 0], return_counts=True)[1].min() >= 2)
                    for name in names:
                        score, elapsed = accuracy(name, X, y, partial)
                        scores[name].append(score)
                        if name == "selector":
                            selector_times.append(elapsed)
                means = {name: 100.0 * np.mean(values) for name, values in scores.items()}
                best_other = max(value for name, value in means.items() if name != "selector")
                gap = means["selector"] - best_other
                if enough:
                    judged += 1
                    within += gap >= -1.0
                    highest += gap >= 0.0
                cells = [f"{means[name]:.1f}" for name in names]
                print(f"| {set_name} | {scaling} | {fraction:.0%}{'' if enough else ' *'} | " + " | ".join(cells)
                      + f" | {gap:+.1f} | {np.mean(selector_times):.2f} |", flush=True)
    print(f"\nrows with >= 2 labels per class in every draw: {judged}; selector within 1 point of the best "
          f"other column on {within} of them, highest (ties included) on {highest}; "
          f"{time.perf_counter() - started:.0f} s")
    return 0


if __name__ == "__main__":
    sys.exit(main())
