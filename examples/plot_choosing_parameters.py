"""
Choosing k and eps from the labels you have
===========================================

The graph method's ``k`` and the density method's ``eps`` matter, and the hidden labels that
would tell which value is right are, by definition, not there. What is there are the given
labels: hide some of them, complete the labelling without them and count how many come back.

- ``GraphClustering(k="holdout")`` and ``DensityClustering(eps="holdout")`` do this before they
  fit and keep the scores in ``holdout_scores_``;
- :class:`~sorvane.model_selection.LabeledHoldout` is the same split for scikit-learn's
  ``GridSearchCV`` and ``cross_val_score``, for any grid;
- :func:`~sorvane.k_distance` shows the scale of ``eps``: the distance of the samples to
  their k-th nearest sample;
- :class:`~sorvane.AutoClustering` goes one step further and chooses the method as well.
"""

import matplotlib.pyplot as plt
import numpy as np
from sklearn.datasets import make_moons
from sklearn.model_selection import GridSearchCV

from sorvane import AutoClustering, DensityClustering, GraphClustering
from sorvane import k_distance
from sorvane.model_selection import LabeledHoldout

X, truth = make_moons(n_samples=800, noise=0.1, random_state=3)
rng = np.random.default_rng(3)
y = np.full(len(X), -1)
for cls in (0, 1):
    y[rng.choice(np.flatnonzero(truth == cls), size=15, replace=False)] = cls

graph = GraphClustering(k="holdout").fit(X, y)
density = DensityClustering(eps="holdout", min_samples=5).fit(X, y)

# %%
# The holdout score of every candidate ``k`` and ``eps`` (left, middle; the chosen one marked) and
# the distance of every sample to its 5th nearest sample, sorted (right), with the chosen
# ``eps``: a radius that reaches into the flat part of that curve covers the dense samples.
fig, axes = plt.subplots(1, 3, figsize=(14, 4))
ks, k_scores = zip(*sorted(graph.holdout_scores_.items()))
axes[0].plot(ks, k_scores, "o-")
axes[0].axvline(graph.k_, color="red", linestyle="--", label=f"chosen k = {graph.k_}")
axes[0].set(xlabel="k", ylabel="held-out labels recovered", title="GraphClustering(k='holdout')")
axes[0].legend()
epss, eps_scores = zip(*sorted(density.holdout_scores_.items()))
axes[1].plot(epss, eps_scores, "o-")
axes[1].axvline(density.eps_, color="red", linestyle="--", label=f"chosen eps = {density.eps_:.3f}")
axes[1].set(xlabel="eps", ylabel="held-out labels recovered", title="DensityClustering(eps='holdout')")
axes[1].legend()
distances = np.sort(np.linalg.norm(X[:, None] - X[None], axis=2), axis=1)[:, 4]
axes[2].plot(np.sort(distances))
axes[2].axhline(density.eps_, color="red", linestyle="--", label="chosen eps")
axes[2].axhline(k_distance(X, 5), color="grey", linestyle=":", label="k_distance(X, 5): median")
axes[2].set(xlabel="samples, sorted", ylabel="distance to 5th nearest sample", title="scale of eps")
axes[2].legend()
fig.tight_layout()
plt.show()

print(f"graph: k_={graph.k_}, accuracy {np.mean(graph.labels_ == truth):.3f}")
print(f"density: eps_={density.eps_:.3f}, accuracy {np.mean(density.labels_ == truth):.3f}")

# %%
# The same choice with scikit-learn's tools: ``LabeledHoldout`` holds out labeled samples of
# every class and keeps all unlabeled samples in the training part, so ``GridSearchCV`` can
# search any grid, here ``k`` and the propagation's tolerance together.
search = GridSearchCV(GraphClustering(), {"k": [5, 10, 20], "tolerance": [1e-3, 1e-1]},
                      cv=LabeledHoldout(n_splits=3, random_state=0)).fit(X, y)
print("best:", search.best_params_, f"holdout accuracy {search.best_score_:.3f}")

# %%
# Choosing the method too: ``AutoClustering`` scores a few settings of each method by the same
# holdout (``holdout_scores_``: the graph method with three values of ``k``, the tree cut, the
# density method with three radii), fits the best on all the labels and then behaves like it
# (``best_estimator_``, ``best_params_``, ``labels_``, ``predict``). Here, on the moons, with
# the accuracy on the hidden labels beside each candidate's holdout score.
auto = AutoClustering(random_state=0).fit(X, y)
names = []
for entry in auto.holdout_scores_:
    setting = ", ".join(f"{key}={value:.3g}" if isinstance(value, float) else f"{key}={value}"
                        for key, value in entry.items() if key not in ("method", "score"))
    names.append(f"{entry['method']}" + (f" ({setting})" if setting else ""))
scores = [entry["score"] for entry in auto.holdout_scores_]
fig, ax = plt.subplots(figsize=(8, 3.8))
bars = ax.barh(names, scores, color="lightsteelblue")
chosen = {key: value for key, value in auto.best_params_.items() if key != "fallback"}
winner = next(i for i, entry in enumerate(auto.holdout_scores_)
              if {key: value for key, value in entry.items() if key != "score"} == chosen)
bars[winner].set_color("tab:blue")
ax.set(xlabel="held-out labels recovered", xlim=(min(scores) - 0.05, 1.0),
       title=f"AutoClustering chose {names[winner]}")
ax.invert_yaxis()
fig.tight_layout()
plt.show()
print("best_params_:", auto.best_params_)
print(f"accuracy on the hidden labels: {np.mean(auto.labels_ == truth):.3f}")
