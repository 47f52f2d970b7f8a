"""Holdout scoring: how many hidden labels a method recovers, and the choice among candidates by it.

Nothing but the given labels tells how well a labelling was completed, so every choice hides some
of them, lets a method complete the labelling without them and counts how many it gets back. The
estimators' own holdout choices (``k="holdout"``, ``eps="holdout"``) and the selector of
:mod:`sorvane.model_selection` both use what is here; it imports no estimator (each estimator
names its own candidates).
"""

from __future__ import annotations

import warnings
from collections.abc import Sequence
from typing import Any

import numpy as np
from numpy.typing import ArrayLike, NDArray
from sklearn.base import BaseEstimator, clone

# Settings tried by k="holdout" (those below the number of samples) and eps="holdout" (quantiles of
# the samples' distance to their min_samples-th nearest sample; "auto" is the 0.25 quantile).
GRAPH_K_CANDIDATES = (5, 10, 15, 25, 40)
DENSITY_EPS_QUANTILES = (0.1, 0.25, 0.5, 0.75, 0.9)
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
