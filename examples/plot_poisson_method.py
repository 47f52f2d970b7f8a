"""
Poisson learning: one label per class
=====================================

:class:`~sorvane.PoissonClustering` is made for the scarcest labels. Every labeled sample is a
source of its own class and a sink of the labels' mean, and the graph Poisson equation spreads
them over the k-nearest-neighbour graph. Propagation of the Laplace type (and the graph method's
votes) flattens out as labels get scarce, so the class of the largest region takes the rest; the
sources keep every class in the running.

First two moons with a single labeled sample per moon, then the handwritten digits (1797 images
of 8 x 8 pixels, ten classes) with one labeled image per digit, over ten draws of the labels.
"""

import matplotlib.pyplot as plt
import numpy as np
from sklearn.datasets import load_digits, make_moons
from sklearn.semi_supervised import LabelSpreading

from sorvane import GraphClustering, PoissonClustering


def one_label_per_class(truth, seed):
    rng = np.random.default_rng(seed)
    y = np.full(len(truth), -1)
    for cls in np.unique(truth):
        y[rng.choice(np.flatnonzero(truth == cls))] = cls
    return y


X, truth = make_moons(n_samples=600, noise=0.1, random_state=0)
y = one_label_per_class(truth, 3)
hidden = y == -1
models = {
    "PoissonClustering()": PoissonClustering().fit(X, y),
    "GraphClustering()": GraphClustering().fit(X, y),
    "LabelSpreading(kernel='knn')": LabelSpreading(kernel="knn").fit(X, y),
}

# %%
# The completed labellings, with the two given labels circled, and Poisson learning's belief in
# the class it chose (``label_distributions_``: a softmax of the weighted solution), lowest where
# the moons meet.
fig, axes = plt.subplots(1, 4, figsize=(17, 4), sharex=True, sharey=True)
for ax, (name, model) in zip(axes, models.items()):
    labels = model.transduction_
    accuracy = np.mean(labels[hidden] == truth[hidden])
    ax.scatter(X[:, 0], X[:, 1], c=labels, cmap="coolwarm", s=8)
    ax.scatter(X[~hidden, 0], X[~hidden, 1], c=y[~hidden], cmap="coolwarm", s=160, edgecolors="k", linewidths=2)
    ax.set_title(f"{name}: {accuracy:.3f}")
belief = models["PoissonClustering()"].label_distributions_.max(axis=1)
points = axes[3].scatter(X[:, 0], X[:, 1], c=belief, cmap="viridis", s=8, vmin=0.5, vmax=1)
axes[3].set_title("Poisson: belief in the chosen class")
fig.colorbar(points, ax=axes[3])
fig.tight_layout()
plt.show()

# %%
# Digits, one label per digit: accuracy on the 1787 unlabeled images for ten draws of the ten
# labels. Poisson learning is ahead on every draw here; benchmarks/low_label_rates.py measures
# it on fourteen rows and four label counts beside LabelSpreading and graphlearning.
digits, digit_truth = load_digits(return_X_y=True)
scores = {"PoissonClustering": [], "GraphClustering": [], "LabelSpreading (knn)": []}
for seed in range(10):
    y = one_label_per_class(digit_truth, seed)
    hidden = y == -1
    for name, model in [("PoissonClustering", PoissonClustering()), ("GraphClustering", GraphClustering()),
                        ("LabelSpreading (knn)", LabelSpreading(kernel="knn"))]:
        labels = model.fit(digits, y).transduction_
        scores[name].append(np.mean(labels[hidden] == digit_truth[hidden]))

fig, ax = plt.subplots(figsize=(8, 4))
for offset, (name, values) in enumerate(scores.items()):
    ax.plot(np.arange(10) + 0.2 * (offset - 1), values, "o", label=f"{name}: mean {np.mean(values):.3f}")
ax.set_xlabel("draw of the ten labels")
ax.set_ylabel("accuracy on the unlabeled images")
ax.set_xticks(range(10))
ax.legend()
fig.tight_layout()
plt.show()
