"""Choosing settings and methods from the labels a user has.

Nothing but the given labels tells how well a labelling was completed, so every choice here hides
some of them, lets a method complete the labelling without them, and counts how many it gets back:

- :class:`LabeledHoldout`, a cross-validation splitter for scikit-learn's ``GridSearchCV`` and
  ``cross_val_score``: it holds out part of the labeled samples of every class and keeps all the
  unlabeled samples in the training part;
- ``GraphClustering(k="holdout")`` and ``DensityClustering(eps="holdout")``, which choose their
  setting that way before they fit;
- :class:`AutoClustering`, which chooses among the three methods and their settings and fits
  the winner on all the labels.

Inside the estimators the held-out samples stay in the data, unlabeled (the transductive use the
methods are made for); through the splitter, scikit-learn fits on the training rows only and
scores ``predict`` on the held-out rows.
"""

from __future__ import annotations

import time
import warnings
from collections.abc import Iterator, Sequence
from typing import Any

import numpy as np
from numpy.typing import ArrayLike, NDArray
from sklearn.base import BaseEstimator, clone
from sklearn.model_selection import BaseCrossValidator
from sklearn.utils.validation import check_is_fitted

from ._conventions import TransductiveClassifierMixin

__all__ = ["LabeledHoldout", "AutoClustering", "holdout_splits", "holdout_candidates"]

# Settings tried by k="holdout" (those below the number of samples) and eps="holdout" (quantiles of
# the samples' distance to their min_samples-th nearest sample; "auto" is the 0.25 quantile).
GRAPH_K_CANDIDATES = (5, 10, 15, 25, 40)
DENSITY_EPS_QUANTILES = (0.1, 0.25, 0.5, 0.75, 0.9)
# The selector's candidates, in order (ties: see most_agreed).
SELECTOR_K = (10, 5, 20)
SELECTOR_EPS_QUANTILES = (0.25, 0.1, 0.5)
# Folds of the labeled samples used inside the estimators, and their seed.
HOLDOUT_SPLITS = 5
HOLDOUT_SEED = 0


class NotEnoughLabels(ValueError):
    """Some class has fewer than two labeled samples, so none of them can be held out."""


def holdout_splits(codes: NDArray[np.int64], n_splits: int = HOLDOUT_SPLITS,
                   random_state: int | np.random.Generator | None = HOLDOUT_SEED,
                   require_every_class: bool = True) -> list[NDArray[np.intp]]:
    """Sets of labeled samples to hold out in turn: stratified folds of the labeled samples.

    ``codes`` holds a class code (>= 0) per labeled sample and -1 per unlabeled one. The labeled
    samples of every class with at least two are shuffled and dealt to ``n_splits`` folds (each
    class starting at another fold, so that the folds stay even), so every one of them is held
    out exactly once and no fold takes a class's last labeled sample. There are
    ``min(n_splits, largest class count)`` folds. With ``require_every_class`` a class with a
    single labeled sample raises :class:`NotEnoughLabels`; without it that class is never held
    out.
    """
    if n_splits < 2:
        raise ValueError(f"n_splits must be at least 2, got {n_splits}")
    codes = np.asarray(codes)
    rng = np.random.default_rng(random_state)
    classes, counts = np.unique(codes[codes >= 0], return_counts=True)
    if require_every_class and (counts < 2).any():
        raise NotEnoughLabels(
            f"{int((counts < 2).sum())} class(es) have fewer than two labeled samples, so none can be held out "
            "to score on"
        )
    if not (counts >= 2).any():
        raise NotEnoughLabels("no class has two labeled samples, so none can be held out to score on")
    folds = min(n_splits, int(counts.max()))
    held: list[list[NDArray[np.intp]]] = [[] for _ in range(folds)]
    offset = 0
    for value, count in zip(classes, counts):
        if count < 2:
            continue
        members = rng.permutation(np.flatnonzero(codes == value))
        for position in range(min(folds, count)):
            held[(offset + position) % folds].append(members[position::folds])
        offset += count
    return [np.sort(np.concatenate(parts)).astype(np.intp) for parts in held]


class LabeledHoldout(BaseCrossValidator):
    """Cross-validation over the labeled samples only: each split holds out one fold of them.

    The labeled samples of every class are dealt to ``n_splits`` folds (stratified, shuffled with
    ``random_state``), so each is held out once and a class never loses its last labeled sample.
    A split's test part is one fold; its training part is every other sample, the unlabeled ones
    included, since the methods learn from them. Use it with scikit-learn's model selection and
    the estimators' own ``score`` (accuracy on labeled entries)::

        GridSearchCV(GraphClustering(), {"k": [5, 10, 20]}, cv=LabeledHoldout())
        cross_val_score(TreeCutClustering(), X, y, cv=LabeledHoldout())

    Parameters
    ----------
    n_splits : int, default=5
        Number of folds, at least 2. Fewer splits are made when no class has that many labeled
        samples (``get_n_splits(X, y)`` says how many).
    random_state : int, numpy Generator or None, default=None
        Seed of the shuffle.

    Notes
    -----
    ``split`` needs ``y``. A class with a single labeled sample is never held out; if no class has
    two labeled samples, ``split`` raises ``ValueError``.
    """

    def __init__(self, n_splits: int = HOLDOUT_SPLITS, random_state: int | np.random.Generator | None = None) -> None:
        if not isinstance(n_splits, (int, np.integer)) or isinstance(n_splits, bool) or n_splits < 2:
            raise ValueError(f"n_splits must be an integer of at least 2, got {n_splits!r}")
        self.n_splits = int(n_splits)
        self.random_state = random_state

    def _folds(self, X: object, y: object) -> list[NDArray[np.intp]]:
        from .estimators import _encode_labels

        codes, _ = _encode_labels(y, len(X), "LabeledHoldout")  # type: ignore[arg-type]
        return holdout_splits(codes, self.n_splits, self.random_state, require_every_class=False)

    def split(self, X: ArrayLike, y: ArrayLike | None = None,
              groups: ArrayLike | None = None) -> Iterator[tuple[NDArray[np.intp], NDArray[np.intp]]]:
        """Yield ``(train, test)`` index arrays; ``test`` holds labeled samples only.

        Parameters
        ----------
        X : array-like of shape (n_samples, n_features)
            The samples (only their number is used).
        y : array-like of shape (n_samples,)
            The partial labelling; required.
        groups : object
            Ignored; for scikit-learn's interface.

        Yields
        ------
        train, test : ndarray of int
        """
        n_samples = len(X)  # type: ignore[arg-type]
        for held in self._folds(X, y):
            train = np.ones(n_samples, dtype=bool)
            train[held] = False
            yield np.flatnonzero(train).astype(np.intp), held

    def get_n_splits(self, X: object = None, y: object = None, groups: object = None) -> int:
        """The number of splits: ``n_splits``, or fewer for ``y`` whose classes have fewer labels.

        Parameters
        ----------
        X : array-like of shape (n_samples, n_features), optional
            The samples; with ``y``, the count is that of the splits ``split`` makes.
        y : array-like of shape (n_samples,), optional
            The partial labelling.
        groups : object
            Ignored; for scikit-learn's interface.

        Returns
        -------
        n_splits : int
        """
        if X is None or y is None:
            return self.n_splits
        return len(self._folds(X, y))


def holdout_accuracy(estimator: BaseEstimator, X: NDArray[np.float64], codes: NDArray[np.int64],
                     splits: Sequence[NDArray[np.intp]]) -> float:
    """Mean share of the held-out labels that ``estimator`` recovers with them hidden."""
    hits = []
    for held in splits:
        partial = codes.copy()
        partial[held] = -1
        model = clone(estimator)
        with warnings.catch_warnings():
            warnings.simplefilter("ignore")  # samples left unreached count as misses
            model.fit(X, partial)
        hits.append(float(np.mean(np.asarray(model.labels_)[held] == codes[held])))
    return float(np.mean(hits))


def holdout_candidates(estimator: BaseEstimator, X: NDArray[np.float64], params: dict[str, Any]) -> list[Any]:
    """The values ``k="holdout"`` or ``eps="holdout"`` chooses among, for this data.

    Graph method: k of 5, 10, 15, 25 and 40 (those below the number of samples). Density method:
    the 0.1, 0.25, 0.5, 0.75 and 0.9 quantiles of the samples' distances to their
    ``min_samples``-th nearest sample (0.25 is what ``eps="auto"`` takes).
    """
    from .estimators import GraphClustering, k_distance

    if isinstance(estimator, GraphClustering):
        values = [k for k in GRAPH_K_CANDIDATES if k < X.shape[0]]
        return values or [X.shape[0] - 1]
    eps = [k_distance(X, params["min_samples"], params["metric"], params["p"], quantile=q)
           for q in DENSITY_EPS_QUANTILES]
    return sorted(set(eps), key=eps.index)


def most_agreed(estimators: Sequence[BaseEstimator], X: NDArray[np.float64], y: ArrayLike) -> tuple[int, BaseEstimator]:
    """Of estimators tied on holdout accuracy, the one whose labelling of ``X`` (fitted on all of
    ``y``) agrees most with the others' labellings, and its fitted copy; the earlier on a tie.

    Held-out scores rest on few labels and tie often; where several settings score alike, the
    labelling they agree on is the likelier one.
    """
    fitted = []
    for estimator in estimators:
        with warnings.catch_warnings():
            warnings.simplefilter("ignore")
            fitted.append(clone(estimator).fit(X, y))
    if len(fitted) == 1:
        return 0, fitted[0]
    labels = [np.asarray(model.labels_) for model in fitted]
    agreement = [sum(float(np.mean(mine == theirs)) for j, theirs in enumerate(labels) if j != i)
                 for i, mine in enumerate(labels)]
    best = int(np.argmax(agreement))
    return best, fitted[best]


def _tied(scores: Sequence[float]) -> list[int]:
    top = max(scores)
    return [i for i, score in enumerate(scores) if score >= top - 1e-9]  # equal up to rounding


def choose_by_holdout(estimator: BaseEstimator, X: NDArray[np.float64], codes: NDArray[np.int64], name: str,
                      candidates: Sequence[Any]) -> tuple[Any, dict[Any, float]]:
    """The candidate value of parameter ``name`` with the best holdout accuracy, and all scores.

    Candidates tied on the best score are decided by :func:`most_agreed`. Raises
    :class:`NotEnoughLabels` when some class has fewer than two labeled samples.
    """
    splits = holdout_splits(codes)
    base = clone(estimator).set_params(verbose=False)
    scores = {value: holdout_accuracy(base.set_params(**{name: value}), X, codes, splits) for value in candidates}
    tied = [candidates[i] for i in _tied([scores[value] for value in candidates])]
    if len(tied) == 1:
        return tied[0], scores
    chosen, _ = most_agreed([clone(base).set_params(**{name: value}) for value in tied], X, codes)
    return tied[chosen], scores


class AutoClustering(TransductiveClassifierMixin, BaseEstimator):
    """Chooses the method and its setting by holdout, then completes the labelling with it.

    For every candidate (the graph method with k = 10, 5 and 20, the tree cut, the density
    method with ``eps`` at the 0.25, 0.1 and 0.5 quantiles of the distance to the 5th nearest
    sample) it hides one of ``n_splits`` stratified folds of the labeled samples at a time,
    completes the labelling without them and counts the hidden labels it recovers; the candidate
    with the best mean over the folds wins and is fitted on all the labels. Candidates tied on
    the best score (frequent when few labels are held out) are all fitted on all the labels and
    the one whose labelling agrees most with the others' wins (then the earlier one). That is at
    most ``n_splits`` x 7 fits for the holdout and 7 for the final choice.

    When some class has fewer than two labeled samples nothing can be held out for it; the
    selector then fits the graph method with its default settings (the method the demo finds
    closest to the best across data sets when labels are that scarce) and says so in
    ``best_params_`` (``"fallback": True``) and with a warning.

    Parameters
    ----------
    n_splits : int, default=5
        Folds of the labeled samples (fewer when no class has that many labeled samples).
    random_state : int or None, default=0
        Seed of the folds.
    n_jobs : int or None, default=None
        Threads for the native loops of the graph and tree-cut candidates.
    verbose : bool, default=False
        Print each candidate's holdout accuracy.

    Attributes
    ----------
    best_estimator_ : estimator
        The winner, fitted on all the labels.
    best_params_ : dict
        ``{"method": "graph" | "tree cut" | "density", <its setting>: value, "fallback": bool}``.
    holdout_scores_ : list of dict
        Every candidate with its mean holdout accuracy (empty in the fallback).
    labels_, transduction_, classes_, label_distributions_, n_iter_ :
        Those of ``best_estimator_``.
    stage_times_ : dict
        Seconds spent on "holdout selection", the "final fit" and their "total".
    n_features_in_ : int
        Number of features of the ``X`` given to ``fit``.
    """

    def __init__(self, n_splits: int = HOLDOUT_SPLITS, random_state: int | None = HOLDOUT_SEED,
                 n_jobs: int | None = None, verbose: bool = False) -> None:
        self.n_splits = n_splits
        self.random_state = random_state
        self.n_jobs = n_jobs
        self.verbose = verbose

    def __sklearn_tags__(self):  # type: ignore[no-untyped-def]
        tags = super().__sklearn_tags__()
        tags.target_tags.required = True
        return tags

    def _candidates(self, X: NDArray[np.float64]) -> list[tuple[str, dict[str, Any], BaseEstimator]]:
        from .estimators import DensityClustering, GraphClustering, TreeCutClustering, k_distance

        n = X.shape[0]
        found: list[tuple[str, dict[str, Any], BaseEstimator]] = []
        for k in SELECTOR_K:
            if k < n:
                found.append(("graph", {"k": k}, GraphClustering(k=k, n_jobs=self.n_jobs)))
        found.append(("tree cut", {}, TreeCutClustering(n_jobs=self.n_jobs)))
        seen = set()
        for quantile in SELECTOR_EPS_QUANTILES:
            eps = k_distance(X, 5, quantile=quantile)
            if eps not in seen:
                seen.add(eps)
                found.append(("density", {"eps": eps}, DensityClustering(eps=eps)))
        return found

    def fit(self, X: ArrayLike, y: ArrayLike) -> AutoClustering:
        """Choose the method by holdout and complete the partial labelling ``y`` of ``X`` with it.

        Parameters
        ----------
        X : array-like of shape (n_samples, n_features)
        y : array-like of shape (n_samples,)
            As for :meth:`GraphClustering.fit`.

        Returns
        -------
        self
        """
        from .estimators import GraphClustering, _check_samples, _encode_labels, refuse_sparse

        refuse_sparse(X, "selector")
        X = _check_samples(self, X, reset=True)
        codes, _ = _encode_labels(y, X.shape[0], type(self).__name__)
        self.stage_times_: dict[str, float] = {}
        start = time.perf_counter()
        self.holdout_scores_: list[dict[str, Any]] = []
        fallback = False
        try:
            splits = holdout_splits(codes, self.n_splits, self.random_state)
        except NotEnoughLabels as reason:
            fallback = True
            warnings.warn(f"{reason}: fitting the graph method with its default settings", UserWarning, stacklevel=2)
            winner: BaseEstimator = GraphClustering(n_jobs=self.n_jobs)
            self.best_params_: dict[str, Any] = {"method": "graph", "fallback": True}
        else:
            candidates = self._candidates(X)
            for method, setting, candidate in candidates:
                score = holdout_accuracy(candidate, X, codes, splits)
                self.holdout_scores_.append({"method": method, **setting, "score": score})
                if self.verbose:
                    print(f"[AutoClustering] {method} {setting}: holdout accuracy {score:.3f}", flush=True)
            tied = _tied([entry["score"] for entry in self.holdout_scores_])
            self.stage_times_["holdout selection"] = time.perf_counter() - start
            final = time.perf_counter()
            chosen, fitted = most_agreed([candidates[i][2] for i in tied], X, y)
            method, setting, winner = candidates[tied[chosen]]
            self.best_params_ = {"method": method, **setting, "fallback": False}
        if fallback:
            self.stage_times_["holdout selection"] = time.perf_counter() - start
            final = time.perf_counter()
            fitted = clone(winner).fit(X, y)
        self.best_estimator_ = fitted
        self.stage_times_["final fit"] = time.perf_counter() - final
        self.stage_times_["total"] = time.perf_counter() - start
        for name in ("labels_", "transduction_", "classes_", "label_distributions_"):
            setattr(self, name, getattr(self.best_estimator_, name))
        if hasattr(self.best_estimator_, "n_iter_"):
            self.n_iter_ = self.best_estimator_.n_iter_
        return self

    def fit_predict(self, X: ArrayLike, y: ArrayLike) -> NDArray[Any]:
        """Fit and return ``labels_``: the completed labelling of ``X``.

        Parameters
        ----------
        X : array-like of shape (n_samples, n_features)
            The samples.
        y : array-like of shape (n_samples,)
            The partial labelling, -1 (or another unlabeled mark) for unlabeled samples.

        Returns
        -------
        labels : ndarray of shape (n_samples,)
        """
        return self.fit(X, y).labels_

    def _nearest_indices(self, X: ArrayLike) -> NDArray[np.intp]:
        check_is_fitted(self, "best_estimator_")
        return self.best_estimator_._nearest_indices(X)  # type: ignore[no-any-return]
