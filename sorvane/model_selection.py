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
from sklearn.preprocessing import StandardScaler
from sklearn.utils.validation import check_is_fitted

from ._conventions import TransductiveClassifierMixin

__all__ = ["LabeledHoldout", "AutoClustering", "holdout_splits", "holdout_candidates"]

# Settings tried by k="holdout" (those below the number of samples) and eps="holdout" (quantiles of
# the samples' distance to their min_samples-th nearest sample; "auto" is the 0.25 quantile).
GRAPH_K_CANDIDATES = (5, 10, 15, 25, 40)
DENSITY_EPS_QUANTILES = (0.1, 0.25, 0.5, 0.75, 0.9)
# The selector's candidates, in order of preference (ties: see pick_by_holdout).
SELECTOR_K = (10, 5, 20)
SELECTOR_EPS_QUANTILES = (0.25, 0.1, 0.5)
# Folds of the labeled samples used inside the estimators, and their seed.
HOLDOUT_SPLITS = 5
HOLDOUT_SEED = 0
# Below this many labeled samples the selector deals them to folds SELECTOR_ROUNDS times (other
# shuffles): a few labels held out a few at a time leave a score at the mercy of one dealing.
SELECTOR_REPEAT_BELOW = 100
SELECTOR_ROUNDS = 2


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
    """Share of the held-out labels that ``estimator`` recovers with them hidden (all folds pooled,
    so every held-out label counts the same)."""
    hits = 0
    held_out = 0
    for held in splits:
        partial = codes.copy()
        partial[held] = -1
        model = clone(estimator)
        with warnings.catch_warnings():
            warnings.simplefilter("ignore")  # samples left unreached count as misses
            model.fit(X, partial)
        hits += int(np.count_nonzero(np.asarray(model.labels_)[held] == codes[held]))
        held_out += len(held)
    return hits / held_out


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


def fit_quietly(estimator: BaseEstimator, X: NDArray[np.float64], y: ArrayLike) -> BaseEstimator:
    """A copy of ``estimator`` fitted on ``X`` and ``y``, its warnings silenced (samples left
    unreached are misses that a holdout score has counted already)."""
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        return clone(estimator).fit(X, y)


def pick_by_holdout(estimators: Sequence[BaseEstimator], data: Sequence[NDArray[np.float64]], y: ArrayLike,
                    scores: Sequence[float], held_out: int,
                    near_compete: bool = False) -> tuple[int, dict[int, BaseEstimator]]:
    """The position of the winner among candidates scored by holdout, and the candidates it fitted.

    ``estimators[i]`` works on ``data[i]`` and recovered the share ``scores[i]`` of the held-out
    labels, of which there are ``held_out`` (per round of folds). The best score wins. A few
    held-out labels tie often and tell apart only candidates far apart, so a tie is settled by
    the labelling that the near-best candidates (within one held-out label of the best) vote for:
    each of them is fitted on all of ``y`` and votes for its label of every sample with the weight
    of its score; of the tied candidates, the one that agrees with the vote on the most samples
    wins (then the earlier one). With ``near_compete`` every near-best candidate competes, not
    only the tied ones: one label more or less is noise there. The fitted copies are returned by
    position (none when a single candidate competes), at most one fit per candidate.
    """
    top = max(scores)
    one_label = 1.0 / max(held_out, 1)
    near = [i for i, score in enumerate(scores) if score >= top - one_label - 1e-9]  # 1e-9: rounding
    competing = near if near_compete else [i for i in near if scores[i] >= top - 1e-9]
    if len(competing) == 1:
        return competing[0], {}
    fitted = {i: fit_quietly(estimators[i], data[i], y) for i in near}
    labellings = np.stack([np.asarray(fitted[i].labels_) for i in near])
    if labellings.dtype == object:  # string classes beside the -1 of unreached samples
        labellings = labellings.astype(str)
    values, inverse = np.unique(labellings, return_inverse=True)
    inverse = inverse.reshape(labellings.shape)
    samples = np.arange(labellings.shape[1])
    tally = np.zeros((labellings.shape[1], len(values)))
    for row, i in enumerate(near):
        tally[samples, inverse[row]] += scores[i]
    voted = np.argmax(tally, axis=1)
    agreement = [float(np.mean(inverse[near.index(i)] == voted)) for i in competing]
    return competing[int(np.argmax(agreement))], fitted


def selector_splits(codes: NDArray[np.int64], n_splits: int,
                    random_state: int | np.random.Generator | None) -> tuple[list[NDArray[np.intp]], int]:
    """The selector's held-out sets and the number of labels held out per round.

    One round of :func:`holdout_splits`, or ``SELECTOR_ROUNDS`` rounds (seeds ``random_state``,
    ``random_state + 1``, ...) when fewer than ``SELECTOR_REPEAT_BELOW`` labels are held out:
    every label is then held out once per round, among other labels each time. Raises
    :class:`NotEnoughLabels` as :func:`holdout_splits` does.
    """
    splits = holdout_splits(codes, n_splits, random_state)
    per_round = sum(len(held) for held in splits)
    if per_round >= SELECTOR_REPEAT_BELOW:
        return splits, per_round
    for offset in range(1, SELECTOR_ROUNDS):
        seed = random_state + offset if isinstance(random_state, (int, np.integer)) else random_state
        splits = splits + holdout_splits(codes, n_splits, seed)
    return splits, per_round


def choose_by_holdout(estimator: BaseEstimator, X: NDArray[np.float64], codes: NDArray[np.int64], name: str,
                      candidates: Sequence[Any]) -> tuple[Any, dict[Any, float]]:
    """The candidate value of parameter ``name`` with the best holdout accuracy, and all scores.

    Ties are settled as :func:`pick_by_holdout` says (only the tied compete: the settings of one
    method are neighbours, and letting all those within one label compete pulls the choice to
    the middle of the range, which measured worse). Raises :class:`NotEnoughLabels` when some
    class has fewer than two labeled samples.
    """
    splits = holdout_splits(codes)
    base = clone(estimator).set_params(verbose=False)
    settings = [clone(base).set_params(**{name: value}) for value in candidates]
    scores = [holdout_accuracy(setting, X, codes, splits) for setting in settings]
    chosen, _ = pick_by_holdout(settings, [X] * len(settings), codes, scores, sum(len(held) for held in splits))
    return candidates[chosen], dict(zip(candidates, scores))


class AutoClustering(TransductiveClassifierMixin, BaseEstimator):
    """Chooses the method, its setting and the features' scaling by holdout, then completes the
    labelling with the winner.

    The candidates are the graph method with k = 10, 5 and 20, the tree cut, and the density
    method with ``eps`` at the 0.25, 0.1 and 0.5 quantiles of the distance to the 5th nearest
    sample, each on the features as given and (with ``try_standardized``) standardised to zero
    mean and unit variance: features in different units weigh by their units in every distance,
    and which of the two suits the data only its labels can tell. Standardising is skipped when
    it would leave the features as they are.

    Every candidate hides one of ``n_splits`` stratified folds of the labeled samples at a time,
    completes the labelling without them and counts the hidden labels it recovers. With fewer
    than 100 labeled samples the labels are dealt to folds twice (two shuffles) and both rounds
    count: one dealing of a few labels decides too much by chance. A few held-out labels tell
    apart only candidates far apart, so every candidate within one held-out label (per round) of
    the best share is fitted on all the labels and votes for its labelling with its score's
    weight; the one that agrees most with the vote wins (then the earlier one in the order
    above). A single candidate that close wins outright and is fitted on all the labels.

    Budget: with ``try_standardized`` at most 14 candidates, so at most ``n_splits`` x 14 fits for
    the holdout (70 by default; 140 with fewer than 100 labeled samples) and 14 for the final
    choice (one when no other candidate is within one label of the best); half of each without.
    ``stage_times_`` gives the time of each part.

    When some class has fewer than two labeled samples nothing can be held out for it; the
    selector then fits the graph method with its default settings on the features as given (the
    method the benchmark finds closest to the best across data sets when labels are that scarce)
    and says so in ``best_params_`` (``"fallback": True``) and with a warning.

    Parameters
    ----------
    n_splits : int, default=5
        Folds of the labeled samples (fewer when no class has that many labeled samples).
    random_state : int or None, default=0
        Seed of the folds (an integer seed plus one for the second dealing).
    try_standardized : bool, default=True
        Also try every candidate on the standardised features (twice the fits).
    n_jobs : int or None, default=None
        Threads for the native loops of the candidates.
    verbose : bool, default=False
        Print each candidate's holdout accuracy.

    Attributes
    ----------
    best_estimator_ : estimator
        The winner, fitted on all the labels (on the standardised features when
        ``best_params_["standardized"]``).
    best_params_ : dict
        ``{"method": "graph" | "tree cut" | "density", <its setting>: value, "standardized": bool,
        "fallback": bool}``.
    scaler_ : sklearn.preprocessing.StandardScaler or None
        The scaling the winner works on (applied by ``predict``), or None.
    holdout_scores_ : list of dict
        Every candidate with its holdout accuracy (empty in the fallback).
    labels_, transduction_, classes_, label_distributions_, n_iter_ :
        Those of ``best_estimator_``.
    stage_times_ : dict
        Seconds spent on "holdout selection", the "final fit" and their "total".
    n_features_in_ : int
        Number of features of the ``X`` given to ``fit``.
    """

    def __init__(self, n_splits: int = HOLDOUT_SPLITS, random_state: int | None = HOLDOUT_SEED,
                 try_standardized: bool = True, n_jobs: int | None = None, verbose: bool = False) -> None:
        self.n_splits = n_splits
        self.random_state = random_state
        self.try_standardized = try_standardized
        self.n_jobs = n_jobs
        self.verbose = verbose

    def __sklearn_tags__(self):  # type: ignore[no-untyped-def]
        tags = super().__sklearn_tags__()
        tags.target_tags.required = True
        return tags

    def _scalings(self, X: NDArray[np.float64]) -> list[StandardScaler | None]:
        """None (the features as given), then a fitted scaler unless it would change nothing."""
        if not self.try_standardized:
            return [None]
        scaler = StandardScaler().fit(X)
        if np.allclose(scaler.mean_, 0.0, atol=1e-8) and np.allclose(scaler.scale_, 1.0, rtol=1e-6):
            return [None]
        return [None, scaler]

    def _candidates(self, X: NDArray[np.float64]) -> list[tuple[str, dict[str, Any], BaseEstimator]]:
        """(method, setting, estimator) in order of preference, for the features ``X``."""
        from .estimators import DensityClustering, GraphClustering, TreeCutClustering, k_distance

        found: list[tuple[str, dict[str, Any], BaseEstimator]] = []
        for k in SELECTOR_K:
            if k < X.shape[0]:
                found.append(("graph", {"k": k}, GraphClustering(k=k, n_jobs=self.n_jobs)))
        found.append(("tree cut", {}, TreeCutClustering(n_jobs=self.n_jobs)))
        seen = set()
        for quantile in SELECTOR_EPS_QUANTILES:
            eps = k_distance(X, 5, quantile=quantile)
            if eps not in seen:
                seen.add(eps)
                found.append(("density", {"eps": eps}, DensityClustering(eps=eps, n_jobs=self.n_jobs)))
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
        try:
            splits, per_round = selector_splits(codes, self.n_splits, self.random_state)
        except NotEnoughLabels as reason:
            warnings.warn(f"{reason}: fitting the graph method with its default settings", UserWarning, stacklevel=2)
            self.stage_times_["holdout selection"] = time.perf_counter() - start
            final = time.perf_counter()
            self.best_params_: dict[str, Any] = {"method": "graph", "standardized": False, "fallback": True}
            self.scaler_: StandardScaler | None = None
            self.best_estimator_ = clone(GraphClustering(n_jobs=self.n_jobs)).fit(X, y)
        else:
            entries: list[tuple[str, dict[str, Any], BaseEstimator, StandardScaler | None]] = []
            data: list[NDArray[np.float64]] = []
            for scaler in self._scalings(X):
                features = X if scaler is None else np.ascontiguousarray(scaler.transform(X))
                for method, setting, candidate in self._candidates(features):
                    entries.append((method, setting, candidate, scaler))
                    data.append(features)
            scores = []
            for (method, setting, candidate, scaler), features in zip(entries, data):
                score = holdout_accuracy(candidate, features, codes, splits)
                scores.append(score)
                standardized = scaler is not None
                self.holdout_scores_.append({"method": method, **setting, "standardized": standardized, "score": score})
                if self.verbose:
                    print(f"[AutoClustering] {method} {setting}{' standardized' if standardized else ''}: "
                          f"holdout accuracy {score:.3f}", flush=True)
            self.stage_times_["holdout selection"] = time.perf_counter() - start
            final = time.perf_counter()
            chosen, fitted = pick_by_holdout([entry[2] for entry in entries], data, y, scores, per_round,
                                             near_compete=True)
            method, setting, winner, self.scaler_ = entries[chosen]
            self.best_params_ = {"method": method, **setting, "standardized": self.scaler_ is not None,
                                 "fallback": False}
            self.best_estimator_ = fitted[chosen] if chosen in fitted else fit_quietly(winner, data[chosen], y)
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
        from .estimators import _check_samples

        check_is_fitted(self, "best_estimator_")
        if self.scaler_ is not None:
            X = np.ascontiguousarray(self.scaler_.transform(_check_samples(self, X, reset=False)))
        return self.best_estimator_._nearest_indices(X)  # type: ignore[no-any-return]
