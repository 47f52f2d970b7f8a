"""
Tree cut: classes apart by gaps, whatever their shape
======================================================

:class:`~sorvane.TreeCutClustering` suits classes that are separated by gaps, even when one
encloses another: two concentric rings with a single labeled sample each. The minimum spanning
tree links each ring along its own samples and crosses the gap between the rings once; cutting
the heaviest edge between the two labels cuts exactly that crossing.
"""

import matplotlib.pyplot as plt
import numpy as np
from sklearn.datasets import make_circles
from scipy.sparse.csgraph import minimum_spanning_tree
from scipy.spatial.distance import pdist, squareform

from sorvane import TreeCutClustering

X, truth = make_circles(n_samples=500, factor=0.45, noise=0.04, random_state=1)
y = np.full(len(X), -1)
y[np.flatnonzero(truth == 0)[0]] = 0
y[np.flatnonzero(truth == 1)[0]] = 1

model = TreeCutClustering().fit(X, y)
accuracy = np.mean(model.labels_ == truth)

# %%
# The spanning tree (drawn from SciPy's for illustration) with the two labeled samples (left),
# and the labelling after the cut (right).
tree = minimum_spanning_tree(squareform(pdist(X))).tocoo()
fig, axes = plt.subplots(1, 2, figsize=(10, 4.6), sharex=True, sharey=True)
for i, j in zip(tree.row, tree.col):
    axes[0].plot(X[[i, j], 0], X[[i, j], 1], color="grey", linewidth=0.6)
axes[0].scatter(X[y >= 0, 0], X[y >= 0, 1], c=y[y >= 0], cmap="coolwarm", s=120, edgecolors="k", zorder=3)
axes[0].set_title("minimum spanning tree, one label per ring")
axes[1].scatter(X[:, 0], X[:, 1], c=model.labels_, cmap="coolwarm", s=10)
axes[1].set_title(f"TreeCutClustering: accuracy {accuracy:.3f} ({model.algorithm_} path)")
for ax in axes:
    ax.set_xlabel("feature 0")
    ax.set_aspect("equal")
axes[0].set_ylabel("feature 1")
fig.tight_layout()
plt.show()
