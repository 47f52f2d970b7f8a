"""
Density method: dense classes in a noisy background
====================================================

:class:`~sorvane.DensityClustering` suits classes that are dense regions with sparse noise between
them. Each labeled sample seeds a cluster of its class that grows through dense neighbourhoods
(radius ``eps``, at least ``min_samples`` samples) and never absorbs a sample of another class;
the samples left over go to the nearest class centroid.

Here three blobs of different spread lie in a uniform background of noise, with five labels per
class. ``eps="auto"`` derives the radius from the data (see :func:`sorvane.k_distance`).
"""

import matplotlib.pyplot as plt
import numpy as np
from sklearn.datasets import make_blobs

from sorvane import DensityClustering

rng = np.random.default_rng(2)
blobs, truth = make_blobs(n_samples=[300, 200, 250], centers=[[-3, 0], [2, 2], [2, -3]],
                          cluster_std=[0.9, 0.5, 0.7], random_state=2)
noise = rng.uniform(-7, 6, size=(120, 2))
X = np.vstack([blobs, noise])
# The noise samples carry no true class: accuracy is counted on the blobs.
y = np.full(len(X), -1)
for cls in range(3):
    y[rng.choice(np.flatnonzero(truth == cls), size=5, replace=False)] = cls

model = DensityClustering(eps="auto", min_samples=8).fit(X, y)
accuracy = np.mean(model.labels_[: len(blobs)] == truth)

# %%
# Given labels (left) and the completed labelling (right); the radius the fit used is ``eps_``.
fig, axes = plt.subplots(1, 2, figsize=(10, 4.6), sharex=True, sharey=True)
axes[0].scatter(X[:, 0], X[:, 1], c="lightgrey", s=8)
axes[0].scatter(X[y >= 0, 0], X[y >= 0, 1], c=y[y >= 0], cmap="viridis", s=80, edgecolors="k")
axes[0].set_title("given: 5 labels per class, 120 noise samples")
axes[1].scatter(X[:, 0], X[:, 1], c=model.labels_, cmap="viridis", s=8)
axes[1].set_title(f"DensityClustering: eps_={model.eps_:.2f}, accuracy on the blobs {accuracy:.3f}")
for ax in axes:
    ax.set_xlabel("feature 0")
axes[0].set_ylabel("feature 1")
fig.tight_layout()
plt.show()
