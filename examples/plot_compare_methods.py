"""
The three methods side by side
==============================

Each method on four small data sets, with few labels per class: interleaved moons, concentric
circles, blobs of different spread in background noise, and stretched (anisotropic) blobs. The
panel titles give the accuracy on the hidden labels and the fit time; the given labels are
circled in black. No method wins everywhere:
the graph method follows curved classes, the tree cut needs gaps between classes, the density
method needs dense classes. :class:`~sorvane.AutoClustering` (last column) picks one by holdout on
the given labels.
"""

import time

import matplotlib.pyplot as plt
import numpy as np
from sklearn.datasets import make_blobs, make_circles, make_moons

from sorvane import AutoClustering, DensityClustering, GraphClustering, TreeCutClustering


def noisy_blobs(seed):
    rng = np.random.default_rng(seed)
    X, truth = make_blobs(n_samples=[200, 150, 150], cluster_std=[1.0, 0.5, 0.6],
                          centers=[[-3, 0], [2, 2], [2, -3]], random_state=seed)
    noise = rng.uniform(-7, 6, size=(60, 2))
    return np.vstack([X, noise]), np.concatenate([truth, np.full(60, -1)])


def stretched(seed):
    X, truth = make_blobs(n_samples=500, centers=3, random_state=170)
    return X @ [[0.6, -0.64], [-0.41, 0.85]], truth


datasets = {
    "moons": make_moons(n_samples=500, noise=0.08, random_state=0),
    "circles": make_circles(n_samples=500, factor=0.45, noise=0.05, random_state=0),
    "noisy blobs": noisy_blobs(0),
    "stretched blobs": stretched(0),
}
methods = {
    "GraphClustering": lambda: GraphClustering(),
    "TreeCutClustering": lambda: TreeCutClustering(),
    "DensityClustering": lambda: DensityClustering(min_samples=8),
    "AutoClustering": lambda: AutoClustering(n_splits=3),
}

rng = np.random.default_rng(0)
fig, axes = plt.subplots(len(datasets), len(methods), figsize=(3.2 * len(methods), 3 * len(datasets)))
for row, (name, (X, truth)) in enumerate(datasets.items()):
    y = np.full(len(X), -1)
    for cls in np.unique(truth[truth >= 0]):
        y[rng.choice(np.flatnonzero(truth == cls), size=4, replace=False)] = cls
    scored = truth >= 0  # noise samples have no true class
    for col, (method, make) in enumerate(methods.items()):
        start = time.perf_counter()
        model = make().fit(X, y)
        seconds = time.perf_counter() - start
        accuracy = np.mean(model.labels_[scored] == truth[scored])
        ax = axes[row, col]
        ax.scatter(X[:, 0], X[:, 1], c=model.labels_, cmap="viridis", s=5)
        # The given labels circled in black, as in every figure of the package (a red cross
        # marks a wrong label, in the demo's figure).
        ax.scatter(X[y >= 0, 0], X[y >= 0, 1], s=40, facecolors="none", edgecolors="black", linewidths=0.8)
        title = f"{accuracy:.3f}, {seconds:.2f} s"
        if method == "AutoClustering":
            title = f"{model.best_params_['method']}: " + title
        ax.set_title(title, fontsize=9)
        ax.set_xticks([])
        ax.set_yticks([])
        if row == 0:
            ax.annotate(method, (0.5, 1.25), xycoords="axes fraction", ha="center", fontsize=11)
        if col == 0:
            ax.set_ylabel(name)
fig.tight_layout()
plt.show()
