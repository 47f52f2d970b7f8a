"""
Graph method: labels that follow a curved class
================================================

:class:`~sorvane.GraphClustering` suits classes that are long, curved manifolds: two interleaved
half-moons, each with only three labeled samples. The labels spread along the mutual
k-nearest-neighbour graph, so they follow each moon around its bend instead of jumping across to
the nearer tip of the other one, as a nearest-labeled-sample rule would.
"""

import matplotlib.pyplot as plt
import numpy as np
from sklearn.datasets import make_moons

from sorvane import GraphClustering

X, truth = make_moons(n_samples=600, noise=0.07, random_state=0)
rng = np.random.default_rng(0)
y = np.full(len(X), -1)
for cls in (0, 1):
    y[rng.choice(np.flatnonzero(truth == cls), size=3, replace=False)] = cls

model = GraphClustering(k=10).fit(X, y)
accuracy = np.mean(model.labels_ == truth)

# %%
# The given labels (left), the completed labelling (middle) and the propagation's confidence:
# the share of the votes that the winning class got at each sample (right). Confidence drops
# where the moons come close to each other.
confidence = model.label_distributions_.max(axis=1)
fig, axes = plt.subplots(1, 3, figsize=(13, 4), sharex=True, sharey=True)
axes[0].scatter(X[:, 0], X[:, 1], c="lightgrey", s=8)
axes[0].scatter(X[y >= 0, 0], X[y >= 0, 1], c=y[y >= 0], cmap="coolwarm", s=80, edgecolors="k")
axes[0].set_title("given: 3 labels per class")
axes[1].scatter(X[:, 0], X[:, 1], c=model.labels_, cmap="coolwarm", s=8)
axes[1].set_title(f"GraphClustering(k=10): accuracy {accuracy:.3f}")
points = axes[2].scatter(X[:, 0], X[:, 1], c=confidence, cmap="viridis", s=8, vmin=0.5, vmax=1)
axes[2].set_title("share of the winning class's votes")
fig.colorbar(points, ax=axes[2])
for ax in axes:
    ax.set_xlabel("feature 0")
axes[0].set_ylabel("feature 1")
fig.tight_layout()
plt.show()

# %%
# The fitted model predicts new samples by their nearest fitted sample, and reports how long each
# stage of the fit took.
print(model.predict([[0.0, 0.5], [1.0, -0.4]]))
print({stage: round(seconds, 4) for stage, seconds in model.stage_times_.items()})
