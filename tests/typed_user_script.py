"""A user's script, type-checked with ``mypy --strict`` by test_typing.py (never imported by pytest)."""

import numpy as np
from numpy.typing import NDArray

from sorvane import AutoClustering, DensityClustering, GraphClustering, LabeledHoldout, TreeCutClustering

X: NDArray[np.float64] = np.random.default_rng(0).normal(size=(60, 2))
y: NDArray[np.int64] = np.full(60, -1)
y[:3], y[-3:] = 0, 1

graph = GraphClustering(k="holdout", max_iterations=100, tolerance=1e-3, n_jobs=1).fit(X, y)
labels: NDArray[np.generic] = graph.labels_
chosen_k: int = graph.k_
sweeps: int = graph.n_iter_
probabilities: NDArray[np.float64] = graph.predict_proba(X)
accuracy: float = graph.score(X, y)
completed: NDArray[np.generic] = TreeCutClustering(metric="precomputed").fit_predict(X @ X.T, y)
eps: float = DensityClustering(eps="holdout", min_samples=4).fit(X, y).eps_
selector = AutoClustering(n_splits=3, random_state=1).fit(X, y)
method: str = selector.best_params_["method"]
folds: int = LabeledHoldout(n_splits=3, random_state=0).get_n_splits(X, y)
split: list[int] = [len(test) for _, test in LabeledHoldout().split(X, y)]
