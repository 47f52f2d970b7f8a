"""``sorvane demo``: the four methods beside scikit-learn's label spreading and propagation.

Four data sets that ship with scikit-learn (no download): iris, wine, breast cancer and digits.
For each, 10% of the labels of every class are kept (at least one per class; fixed seed) and the
rest are hidden; every method completes the labelling and is scored on the hidden labels:
accuracy, adjusted Rand index (both on the hidden samples only) and the time of its ``fit`` (the
best of three runs, which damps the noise of a busy machine).

Preparation and parameters, per data set (``DATASETS``):

- Features are standardised (zero mean, unit variance) where they come in different units and
  scales: wine (13 chemical measures) and breast cancer (30 measures from radii to fractal
  dimensions). Iris (four lengths in cm) and digits (pixels sharing the scale 0 to 16; scaling would
  blow up the nearly constant border pixels) are left as they are. Every method, the scikit-learn
  ones included, sees the same prepared data.
- Graph method, Poisson learning and the scikit-learn baselines (``kernel="knn"``): ``k`` = 10
  neighbours everywhere.
- Density method: ``min_samples`` = 5 and ``eps="auto"``, derived from the data's k-distance: the
  lower quartile of every sample's distance to its 5th nearest sample (itself counted), so that
  about a quarter of the samples are dense. A larger radius lets the first class that expands flood its neighbours'
  regions; a small one leaves more to the nearest-centroid step, which is the safer error.
- Tree-cut method: Euclidean distance (no parameter).
- Settings chosen from the kept labels: the graph method with ``k="holdout"`` and the density
  method with ``eps="holdout"`` (each picks among a few values the one that recovers the most
  held-out labels), and the selector ``AutoClustering``, which picks the method, its setting and
  whether to standardise the features that way. Under the table, a line per data set sets the
  selector's accuracy and choice beside the four defaults' (worst, best and mean): what it gains
  for a user who does not know which method suits the data.

A second table repeats the defaults, the selector and LabelSpreading with one label per class
(the regime Poisson learning is made for; the selector cannot hold any label out there and falls
back to Poisson learning).

Then two moons with noise (400 samples, 10% of the labels kept) are drawn into a PNG beside the
table, when matplotlib is installed: the ground truth, each method's labelling (defaults), the
selector's and LabelSpreading's, every wrongly labelled sample crossed out in red.
"""

import sys
import time
import warnings
from dataclasses import dataclass
from pathlib import Path

import numpy as np
from sklearn import datasets
from sklearn.metrics import accuracy_score, adjusted_rand_score
from sklearn.preprocessing import StandardScaler
from sklearn.semi_supervised import LabelPropagation, LabelSpreading

from . import plotting
from ._density import DensityClustering
from ._graph import GraphClustering
from ._poisson import PoissonClustering
from ._tree_cut import TreeCutClustering
from .model_selection import AutoClustering

LABELED_FRACTION = 0.1
ONE_LABEL_HEADING = "One label per class"


@dataclass(frozen=True)
class DemoSet:
    name: str
    loader: object
    standardize: bool
    k: int  # graph method and the scikit-learn baselines
    min_samples: int  # density method, whose eps is "auto" (from the data's k-distance)


DATASETS = (
    DemoSet("iris", datasets.load_iris, False, 10, 5),
    DemoSet("wine", datasets.load_wine, True, 10, 5),
    DemoSet("breast cancer", datasets.load_breast_cancer, True, 10, 5),
    DemoSet("digits", datasets.load_digits, False, 10, 5),
)

METHOD_NAMES = ("graph", "poisson", "tree cut", "density", "graph k=holdout", "density eps=holdout", "selector",
                "LabelSpreading", "LabelPropagation")
ONE_LABEL_METHODS = ("graph", "poisson", "tree cut", "density", "selector", "LabelSpreading")


def keep_labels(y, fraction, seed):
    """A copy of ``y`` with all but ``fraction`` of each class set to -1 (at least one kept per
    class), chosen with a generator seeded by ``seed``."""
    rng = np.random.default_rng(seed)
    partial = np.full_like(y, -1)
    for value in np.unique(y):
        members = np.flatnonzero(y == value)
        count = max(1, int(round(fraction * members.size)))
        chosen = rng.choice(members, size=count, replace=False)
        partial[chosen] = value
    return partial


def _estimators(spec):
    return {
        "graph": GraphClustering(k=spec.k),
        "poisson": PoissonClustering(k=spec.k),
        "tree cut": TreeCutClustering(),
        "density": DensityClustering(eps="auto", min_samples=spec.min_samples),
        "graph k=holdout": GraphClustering(k="holdout"),
        "density eps=holdout": DensityClustering(eps="holdout", min_samples=spec.min_samples),
        "selector": AutoClustering(),
        "LabelSpreading": LabelSpreading(kernel="knn", n_neighbors=spec.k),
        "LabelPropagation": LabelPropagation(kernel="knn", n_neighbors=spec.k),
    }


def _complete(estimator, X, partial, repeats=1):
    """The completed labels and the best time of ``repeats`` fits (every method is deterministic)."""
    best = float("inf")
    for _ in range(repeats):
        start = time.perf_counter()
        with warnings.catch_warnings():
            # The baselines may stop at their iteration limit; the table shows how well they did anyway.
            warnings.simplefilter("ignore")
            estimator.fit(X, partial)
        best = min(best, time.perf_counter() - start)
    labels = estimator.labels_ if hasattr(estimator, "labels_") else estimator.transduction_
    return np.asarray(labels), best


def evaluate(spec, seed=0, choices=None, fraction=LABELED_FRACTION, methods=METHOD_NAMES):
    """Rows (data set, method, accuracy, ARI, seconds) for one data set; the selector's choice
    (its ``best_params_``) goes to ``choices[spec.name]`` when a dict is given. A ``fraction`` of 0
    keeps one label per class."""
    X, y = spec.loader(return_X_y=True)
    if spec.standardize:
        X = StandardScaler().fit_transform(X)
    partial = keep_labels(y, fraction, seed)
    hidden = partial == -1
    rows = []
    for method, estimator in _estimators(spec).items():
        if method not in methods:
            continue
        labels, elapsed = _complete(estimator, X, partial, repeats=3)
        accuracy = accuracy_score(y[hidden], labels[hidden])
        ari = adjusted_rand_score(y[hidden], labels[hidden])
        rows.append((spec.name, method, accuracy, ari, elapsed))
        if method == "selector" and choices is not None:
            choices[spec.name] = estimator.best_params_
    return rows


DEFAULT_METHODS = ("graph", "poisson", "tree cut", "density")


def describe_choice(params):
    """The selector's choice in words, e.g. "graph k=5, standardised"."""
    settings = [f"{name}={value:.3g}" if isinstance(value, float) else f"{name}={value}"
                for name, value in params.items() if name not in ("method", "standardized", "fallback")]
    words = " ".join([params["method"], *settings])
    if params.get("standardized"):
        words += ", standardised"
    return words + (" (fallback)" if params.get("fallback") else "")


def selector_gains(rows, choices):
    """Lines comparing the selector's accuracy with the four methods' defaults per data set: what
    a user who does not know which method suits the data gets, against picking one blindly."""
    lines = []
    for name, params in choices.items():
        accuracy = {method: a for data_set, method, a, _, _ in rows if data_set == name}
        defaults = [accuracy[method] for method in DEFAULT_METHODS]
        lines.append(f"{name}: selector {accuracy['selector']:.3f} ({describe_choice(params)}); defaults "
                     f"{min(defaults):.3f} to {max(defaults):.3f}, mean {np.mean(defaults):.3f}")
    return lines


def format_table(rows):
    header = ("data set", "method", "accuracy", "ARI", "fit time (s)")
    cells = [(d, m, f"{a:.3f}", f"{r:.3f}", f"{t:.3f}") for d, m, a, r, t in rows]
    widths = [max(len(str(row[i])) for row in [header, *cells]) for i in range(len(header))]
    lines = ["| " + " | ".join(str(h).ljust(w) for h, w in zip(header, widths)) + " |"]
    lines.append("|" + "|".join("-" * (w + 2) for w in widths) + "|")
    for row in cells:
        lines.append("| " + " | ".join(c.ljust(w) if i < 2 else c.rjust(w) for i, (c, w) in
                                       enumerate(zip(row, widths))) + " |")
    return "\n".join(lines)


def draw_moons(path, seed=0):
    """Two moons with noise: the ground truth, then the labelling of each method (defaults), of the
    selector and of LabelSpreading, wrongly labelled samples crossed out."""
    X, y = datasets.make_moons(n_samples=400, noise=0.12, random_state=seed)
    partial = keep_labels(y, LABELED_FRACTION, seed)
    given = partial != -1
    hidden = ~given
    spec = DemoSet("two moons", None, False, 10, 5)
    estimators = _estimators(spec)
    panels = [("ground truth (circled: given)", y)]
    for method in ("graph", "tree cut", "density", "selector", "LabelSpreading"):
        labels, _ = _complete(estimators[method], X, partial)
        accuracy = accuracy_score(y[hidden], labels[hidden])
        if method == "selector":
            chosen = estimators[method].best_params_
            method = "selector: " + chosen["method"]
        panels.append((f"{method} (accuracy {accuracy:.2f})", labels, labels != y))
    plotting.save_panels(path, X, panels, given=given, columns=3,
                         title=f"Two moons with noise: {int(LABELED_FRACTION * 100)}% of the labels given; red x: labelled wrongly")


def preparation(specs):
    """The line that says which data sets were standardised before every method."""
    scaled = [spec.name for spec in specs if spec.standardize]
    as_given = [spec.name for spec in specs if not spec.standardize]
    parts = []
    if scaled:
        parts.append(f"standardised (zero mean, unit variance) before every method: {', '.join(scaled)} "
                     "(features in different units and scales)")
    if as_given:
        parts.append(f"used as given: {', '.join(as_given)}")
    return "Features " + "; ".join(parts) + "."


def run_demo(output_dir="sorvane-demo", seed=0, plot=True, out=None):
    """Print the comparison table, save it with the figure into ``output_dir``; return 0."""
    out = out or sys.stdout
    rows = []
    choices = {}
    for spec in DATASETS:
        rows.extend(evaluate(spec, seed, choices))
    table = format_table(rows) + "\n\n" + preparation(DATASETS)
    print(f"{int(LABELED_FRACTION * 100)}% of the labels kept (seed {seed}); scores on the hidden labels\n", file=out)
    print(table, file=out)
    print("\nThe selector's choice and accuracy against the four methods' defaults (worst to best, mean):", file=out)
    for line in selector_gains(rows, choices):
        print("  " + line, file=out)
    one_label = []
    for spec in DATASETS:
        one_label.extend(evaluate(spec, seed, fraction=0.0, methods=ONE_LABEL_METHODS))
    second = format_table(one_label)
    print(f"\n{ONE_LABEL_HEADING} (seed {seed}); scores on the hidden labels\n", file=out)
    print(second, file=out)
    folder = Path(output_dir)
    folder.mkdir(parents=True, exist_ok=True)
    (folder / "results.md").write_text(f"{table}\n\n{ONE_LABEL_HEADING}:\n\n{second}\n")
    print(f"\ntable written to {folder / 'results.md'}", file=out)
    if not plot:
        print("figure skipped (--no-plot)", file=out)
    elif not plotting.matplotlib_available():
        print(f"figure skipped: {plotting.MISSING_MATPLOTLIB}", file=out)
    else:
        figure = folder / "two_moons.png"
        draw_moons(figure, seed)
        print(f"figure written to {figure}", file=out)
    return 0
