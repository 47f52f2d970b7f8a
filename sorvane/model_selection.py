"""Choosing settings and methods from the labels a user has.

Nothing but the given labels tells how well a labelling was completed, so every choice here hides
some of them, lets a method complete the labelling without them, and counts how many it gets back:

- :class:`LabeledHoldout`, a cross-validation splitter for scikit-learn's ``GridSearchCV`` and
  ``cross_val_score``: it holds out part of the labeled samples of every class and keeps all the
  unlabeled samples in the training part;
- ``GraphClustering(k="holdout")`` and ``DensityClustering(eps="holdout")``, which choose their
  setting that way before they fit;
- :class:`AutoClustering`, which chooses among the four methods and their settings and fits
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
from ._density import DensityClustering, k_distance
from ._graph import GraphClustering
# The holdout scoring lives below the estimators; its names stay importable from here.
from ._holdout import (  # noqa: F401
    DENSITY_EPS_QUANTILES,
    GRAPH_K_CANDIDATES,
    HOLDOUT_SEED,
    HOLDOUT_SPLITS,
    NotEnoughLabels,
    choose_by_holdout,
    fit_quietly,
    holdout_accuracy,
    holdout_splits,
    pick_by_holdout,
)
from ._poisson import PoissonClustering
from ._tree_cut import TreeCutClustering
from ._validation import check_samples, encode_labels, refuse_sparse

__all__ = ["LabeledHoldout", "AutoClustering", "holdout_splits", "holdout_candidates"]

# The selector's candidates, in order of preference (ties: see pick_by_holdout).
SELECTOR_K = (10, 5, 20)
SELECTOR_EPS_QUANTILES = (0.25, 0.1, 0.5)
POISSON_K = 10
# The Poisson candidate scales each edge by both its ends' neighbour distances (bandwidth="pair"):
# measured on the 14 rows of benchmarks/low_label_rates.py, 3 and 10 labels per class, 20 draws,
# its mean gap to the best peer was -0.09, -0.18, -0.01, +0.04 points (3/class draws 0-9, 10-19;
# 10/class 0-9, 10-19) against -0.43, -0.30, -0.28, -0.09 with the row's own scale; on
# standardised wine, where Poisson learning's exact solution fell 3-4 points short with the row's
# scale, from -2.2 to -0.8 at worst.
POISSON_BANDWIDTH = "pair"
# The selector leans to Poisson and Laplace learning averaged, the candidate that measured within a point or so of the best peer
# on every data set of benchmarks/low_label_rates.py at 3 and 10 labels per class: on the
# standardised features only if they recover more than SELECTOR_SCALING_MARGIN held-out labels
# per round more (half a label: two labels more over the two rounds), and another candidate only
# if its share beats it by more than
# SELECTOR_PRIOR_ERRORS standard errors of a share of one round's held-out labels (at the mean of
# the two shares), and by more than one label. The error is what lets the prior fade where the
# candidates recover nearly every label and hold where they guess (a 20-dimensional
# classification at 35-55%: candidates 10 points less accurate beat it by 3-4 labels of 30 by
# chance). Measured there (14 rows, 10 draws; 3 and 10 labels per class): 13 of 14 rows within a
# point at each count; a fixed margin of 3 labels 13 and 12, of 2 labels 11 and 12. A scaling
# margin of one label per round kept raw wine (features in different units) on its raw features
# in 4 of 10 draws at 3 labels per class: 0.808 against 0.880 with half a label. The lean fades by
# itself as labels grow (the standard error shrinks); confined to fewer than 100 labeled samples
# it left digits at 10 labels per class (100 labels) 1.1 points below the best peer.
SELECTOR_SCALING_MARGIN = 0.5
SELECTOR_PRIOR_ERRORS = 3.0
# The lean to the standardised features is for features in different units: only where the
# largest spread of a feature is more than this many times the smallest (wine 2500, breast cancer
# 2e5, digits 280 with its blank pixels left out). Where the spreads are within an order of magnitude
# (iris 4, the 20-dimensional classification 1.8) they may carry the signal (an informative feature
# spreads wider than a noise feature) and the standardised Poisson candidate must beat the one on
# the features as given like any other candidate: half a label per round ahead sent one draw of
# ten of that classification to the standardised features, 11 points less accurate.
SELECTOR_UNITS_APART = 10.0
# Below this many labeled samples the selector deals them to folds SELECTOR_ROUNDS times (other
# shuffles): a few labels held out a few at a time leave a score at the mercy of one dealing.
SELECTOR_REPEAT_BELOW = 100
SELECTOR_ROUNDS = 2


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

    Examples
    --------
    >>> import numpy as np
    >>> from sklearn.datasets import load_iris
    >>> from sklearn.model_selection import cross_val_score
    >>> from sorvane import GraphClustering, LabeledHoldout
    >>> X, y = load_iris(return_X_y=True)
    >>> partial = np.full_like(y, -1)
    >>> partial[::10] = y[::10]  # 5 labels per species
    >>> cv = LabeledHoldout(n_splits=3, random_state=0)
    >>> cv.get_n_splits(X, partial)
    3
    >>> [(len(train), len(test)) for train, test in cv.split(X, partial)]
    [(145, 5), (145, 5), (145, 5)]
    >>> cross_val_score(GraphClustering(), X, partial, cv=cv)
    array([1., 1., 1.])
    """

    def __init__(self, n_splits: int = HOLDOUT_SPLITS, random_state: int | np.random.Generator | None = None) -> None:
        if not isinstance(n_splits, (int, np.integer)) or isinstance(n_splits, bool) or n_splits < 2:
            raise ValueError(f"n_splits must be an integer of at least 2, got {n_splits!r}")
        self.n_splits = int(n_splits)
        self.random_state = random_state

    def _folds(self, X: object, y: object) -> list[NDArray[np.intp]]:
        codes, _ = encode_labels(y, len(X), "LabeledHoldout")  # type: ignore[arg-type]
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


def holdout_candidates(estimator: BaseEstimator, X: NDArray[np.float64], params: dict[str, Any]) -> list[Any]:
    """The values ``k="holdout"`` or ``eps="holdout"`` chooses among, for this data.

    Graph method: k of 5, 10, 15, 25 and 40 (those below the number of samples). Density method:
    the 0.1, 0.25, 0.5, 0.75 and 0.9 quantiles of the samples' distances to their
    ``min_samples``-th nearest sample (0.25 is what ``eps="auto"`` takes). ``params`` are the
    estimator's checked parameters (the density method reads ``min_samples``, ``metric`` and ``p``).
    """
    return estimator._holdout_candidates(X, params)  # type: ignore[attr-defined,no-any-return]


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


class AutoClustering(TransductiveClassifierMixin, BaseEstimator):
    """Chooses the method, its setting and the features' scaling by holdout, then completes the
    labelling with the winner.

    The candidates are the graph method with k = 10, 5 and 20, the tree cut, the density method
    with ``eps`` at the 0.25, 0.1 and 0.5 quantiles of the distance to the 5th nearest sample,
    and Poisson and Laplace learning averaged (``PoissonClustering(k=10, equation="both",
    bandwidth="pair")``),
    each on the features as given and (with ``try_standardized``) standardised to zero
    mean and unit variance: features in different units weigh by their units in every distance,
    and which of the two suits the data only its labels can tell. Standardising is skipped when
    it would leave the features as they are.

    Every candidate hides one of ``n_splits`` stratified folds of the labeled samples at a time,
    completes the labelling without them and counts the hidden labels it recovers. With fewer
    than 100 labeled samples the labels are dealt to folds twice (two shuffles) and both rounds
    count: one dealing of a few labels decides too much by chance. So few labels tell apart only
    candidates far apart, so the selector leans to Poisson and Laplace learning averaged,
    the candidate that benchmarks/low_label_rates.py measured closest to the best peer method on
    every data set at 3 and 10 labels per class: on the standardised features only if they
    recover more than half a held-out label per round more and the features look like measures
    in different units (the largest standard deviation more than 10 times the smallest; where
    the spreads are alike they may carry the signal, and the standardised Poisson candidate must
    win like any other), and another candidate only if it
    beats that by more than three standard errors of the share of held-out labels recovered (so
    by many labels where the candidates guess, by one where they recover nearly all; with many
    labels the margin shrinks to one label). Otherwise every candidate within one held-out label (per round) of the best share is fitted on all the
    labels and votes for its labelling with its score's weight; the one that agrees most with
    the vote wins (then the earlier one in the order above). A single candidate that close wins
    outright and is fitted on all the labels.

    Time budget: with ``try_standardized`` at most 16 candidates, so at most ``n_splits`` x 16
    fits for the holdout (80 by default; 160 with fewer than 100 labeled samples) and 16 for the
    final choice (one when no other candidate is within one label of the best); half of each
    without. A fit of the tree cut or the density method costs about what a graph fit does, so
    expect 70 to 100 times the time of one ``GraphClustering().fit`` (measured: 115 s against
    1.55 s on 50,000 x 8; 420 s against 4.0 s on 100,000 x 10). The Poisson candidate solves
    three linear systems where Poisson learning alone solves one, on the same graph (50,000 x 8,
    1% labeled, on a busy machine: 9.7 s against 10.3 s for Poisson learning alone and 5.1 s for
    the graph method; the solves are a small part of a fit). On large data, choose on a
    sample of the rows, or use one estimator with ``GraphClustering(k="holdout")`` (at most 30
    fits) or :class:`~sorvane.model_selection.LabeledHoldout` over a grid of your own.
    ``verbose=True`` prints the plan, each candidate's score with the time left, and the winner;
    ``stage_times_`` gives the time of each part.

    When the winner leaves samples at -1 (a graph-method setting can), the best other candidate
    within one held-out label of the best score that labels every sample takes its place; with
    none, the winner stays and its warning is passed on.

    When some class has fewer than two labeled samples nothing can be held out for it; the
    selector then fits Poisson learning with its default settings on the features as given (the
    method benchmarks/low_label_rates.py finds closest to the best peer on every data set at one
    label per class: mean accuracy 0.820 over 14 rows, at most 1.8 points below the best peer;
    the graph method's defaults 0.739) and says so in ``best_params_`` (``"fallback": True``)
    and with a warning.

    Parameters
    ----------
    n_splits : int, default=5
        Folds of the labeled samples (fewer when no class has that many labeled samples).
    random_state : int or None, default=0
        Seed of the folds (an integer seed plus one for the second dealing).
    try_standardized : bool, default=True
        Also try every candidate on the standardised features (twice the fits).
    n_jobs : int or None, default=None
        Threads for the native loops of the candidates, as their ``n_jobs`` (None: the threads
        the process is allowed; see :class:`GraphClustering`).
    verbose : bool, default=False
        Print the number of fits planned, each candidate's holdout accuracy with its time and an
        estimate of the time left, and the winner.

    Attributes
    ----------
    best_estimator_ : estimator
        The winner, fitted on all the labels (on the standardised features when
        ``best_params_["standardized"]``).
    best_params_ : dict
        ``{"method": "graph" | "tree cut" | "density" | "poisson", <its settings>: value,
        "standardized": bool, "fallback": bool}`` (Poisson learning: ``k``, ``equation`` and
        ``bandwidth``).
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

    Examples
    --------
    >>> import numpy as np
    >>> from sklearn.datasets import load_iris
    >>> from sorvane import AutoClustering
    >>> X, y = load_iris(return_X_y=True)
    >>> partial = np.full_like(y, -1)
    >>> partial[::10] = y[::10]  # 5 labels per species
    >>> model = AutoClustering().fit(X, partial)
    >>> model.best_params_
    {'method': 'poisson', 'k': 10, 'equation': 'both', 'bandwidth': 'pair', 'standardized': False, 'fallback': False}
    >>> round(model.score(X, y), 3)
    0.913
    >>> model.predict(X[:3]), model.predict_proba(X[:1])
    (array([0, 0, 0]), array([[1., 0., 0.]]))
    >>> model.fit_predict(X, partial)[:3]
    array([0, 0, 0])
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
        if POISSON_K < X.shape[0]:
            found.append(("poisson", {"k": POISSON_K, "equation": "both", "bandwidth": POISSON_BANDWIDTH},
                          PoissonClustering(k=POISSON_K, equation="both", bandwidth=POISSON_BANDWIDTH,
                                            n_jobs=self.n_jobs)))
        return found

    def fit(self, X: ArrayLike, y: ArrayLike) -> AutoClustering:
        """Choose the method by holdout and complete the partial labelling ``y`` of ``X`` with it.

        Parameters
        ----------
        X : array-like of shape (n_samples, n_features)
        y : array-like of shape (n_samples,)
            The partial labelling, as for :meth:`GraphClustering.fit <sorvane.GraphClustering.fit>`.

        Returns
        -------
        self
        """
        refuse_sparse(X, "selector")
        X = check_samples(self, X, reset=True)
        codes, _ = encode_labels(y, X.shape[0], type(self).__name__)
        say = _printer(self.verbose)
        self.stage_times_: dict[str, float] = {}
        start = time.perf_counter()
        self.holdout_scores_: list[dict[str, Any]] = []
        try:
            splits, per_round = selector_splits(codes, self.n_splits, self.random_state)
        except NotEnoughLabels as reason:
            warnings.warn(f"{reason}: fitting Poisson learning with its default settings", UserWarning, stacklevel=2)
            self.stage_times_["holdout selection"] = time.perf_counter() - start
            final = time.perf_counter()
            self.best_params_: dict[str, Any] = {"method": "poisson", "k": None, "standardized": False,
                                                 "fallback": True}
            self.scaler_: StandardScaler | None = None
            say(f"{reason}: no holdout; the winner is Poisson learning with its default settings")
            self.best_estimator_ = clone(PoissonClustering(n_jobs=self.n_jobs)).fit(X, y)
            self.best_params_["k"] = self.best_estimator_.k_
        else:
            entries: list[tuple[str, dict[str, Any], BaseEstimator, StandardScaler | None]] = []
            data: list[NDArray[np.float64]] = []
            scalings = self._scalings(X)
            for scaler in scalings:
                features = X if scaler is None else np.ascontiguousarray(scaler.transform(X))
                for method, setting, candidate in self._candidates(features):
                    entries.append((method, setting, candidate, scaler))
                    data.append(features)
            say(f"{len(entries)} candidates x {len(splits)} held-out folds = {len(entries) * len(splits)} fits on "
                f"{X.shape[0]} samples, then at most {len(entries)} fits on all the labels")
            scores = []
            for position, ((method, setting, candidate, scaler), features) in enumerate(zip(entries, data), 1):
                began = time.perf_counter()
                score = holdout_accuracy(candidate, features, codes, splits)
                scores.append(score)
                standardized = scaler is not None
                self.holdout_scores_.append({"method": method, **setting, "standardized": standardized, "score": score})
                now = time.perf_counter()
                left = (now - start) / position * (len(entries) - position)
                say(f"{position}/{len(entries)} {_describe(method, setting, standardized)}: holdout accuracy "
                    f"{score:.3f} ({now - began:.2f} s; about {left:.0f} s of holdout left)")
            self.stage_times_["holdout selection"] = time.perf_counter() - start
            final = time.perf_counter()
            units_apart = scalings[-1] is None or _units_apart(scalings[-1].var_)
            chosen = _favoured_poisson(entries, scores, per_round, units_apart)
            fitted: dict[int, BaseEstimator] = {}
            if chosen is None:
                chosen, fitted = pick_by_holdout([entry[2] for entry in entries], data, y, scores, per_round,
                                                 near_compete=True)
            self.best_estimator_ = fitted[chosen] if chosen in fitted else fit_quietly(entries[chosen][2], data[chosen], y)
            if _left_unlabeled(self.best_estimator_):
                chosen, self.best_estimator_ = self._complete_instead(chosen, entries, data, y, scores, per_round,
                                                                      fitted)
            method, setting, winner, self.scaler_ = entries[chosen]
            self.best_params_ = {"method": method, **setting, "standardized": self.scaler_ is not None,
                                 "fallback": False}
            say(f"winner: {_describe(method, setting, self.scaler_ is not None)} (holdout accuracy "
                f"{scores[chosen]:.3f}; best {max(scores):.3f})")
        self.stage_times_["final fit"] = time.perf_counter() - final
        self.stage_times_["total"] = time.perf_counter() - start
        say(f"holdout {self.stage_times_['holdout selection']:.1f} s, final fit {self.stage_times_['final fit']:.1f} s, "
            f"total {self.stage_times_['total']:.1f} s")
        for name in ("labels_", "transduction_", "classes_", "label_distributions_"):
            setattr(self, name, getattr(self.best_estimator_, name))
        if hasattr(self.best_estimator_, "n_iter_"):
            self.n_iter_ = self.best_estimator_.n_iter_
        return self

    def _complete_instead(self, chosen, entries, data, y, scores, per_round, fitted):
        """The winner leaves samples at -1: the best other candidate within one held-out label of
        the best score that labels every sample, fitted (its position and the model); without one,
        the winner, with its warning passed on."""
        near = max(scores) - 1.0 / max(per_round, 1) - 1e-9
        for i in sorted(range(len(entries)), key=lambda i: -scores[i]):  # stable: earlier first on ties
            if i == chosen or scores[i] < near:
                continue
            model = fitted[i] if i in fitted else fit_quietly(entries[i][2], data[i], y)
            if not _left_unlabeled(model):
                return i, model
        method, setting, winner, scaler = entries[chosen]
        with warnings.catch_warnings(record=True) as caught:
            warnings.simplefilter("always")
            model = clone(winner).fit(data[chosen], y)
        described = f"{method} {setting}{' standardized' if scaler is not None else ''}".replace(" {}", "")
        for warning in caught:
            warnings.warn(f"the selector's choice ({described}): {warning.message}", UserWarning, stacklevel=3)
        return chosen, model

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
        # Checked here against the features fit saw (names included): the winner was fitted on a
        # plain array, so it gets one.
        X = check_samples(self, X, reset=False)
        if self.scaler_ is not None:
            X = np.ascontiguousarray(self.scaler_.transform(X))
        return self.best_estimator_._nearest_indices(X)  # type: ignore[no-any-return]


def _units_apart(variances: NDArray[np.float64]) -> bool:
    """Whether features of these variances look like measures in different units: the largest
    standard deviation more than ``SELECTOR_UNITS_APART`` times the smallest (constant features
    left out)."""
    spreads = np.sqrt(variances[variances > 0])
    return spreads.size > 1 and float(spreads.max()) > SELECTOR_UNITS_APART * float(spreads.min())


def _favoured_poisson(entries: Sequence[tuple[str, dict[str, Any], BaseEstimator, Any]], scores: Sequence[float],
                      per_round: int, units_apart: bool = True) -> int | None:
    """The position of the Poisson learning candidate (on the features as given, or standardised
    if that recovers more than ``SELECTOR_SCALING_MARGIN`` held-out labels per round more and
    ``units_apart``), unless another candidate (without ``units_apart`` the standardised Poisson
    candidate too) beats it by more than ``SELECTOR_PRIOR_ERRORS`` standard errors (and one
    label); None to let the holdout decide."""
    favoured = [i for i, entry in enumerate(entries) if entry[0] == "poisson"]
    if not favoured:
        return None
    label = 1.0 / max(per_round, 1)
    chosen = favoured[0]
    if not units_apart:
        favoured = favoured[:1]
    for i in favoured[1:]:
        if scores[i] > scores[chosen] + SELECTOR_SCALING_MARGIN * label + 1e-9:
            chosen = i
    others = [scores[i] for i in range(len(entries)) if i not in favoured]
    if not others:
        return chosen
    share = (scores[chosen] + max(others)) / 2
    margin = max(SELECTOR_PRIOR_ERRORS * np.sqrt(share * (1 - share) * label), label)
    return None if max(others) > scores[chosen] + margin + 1e-9 else chosen


def _left_unlabeled(model: BaseEstimator) -> int:
    """How many samples a fitted estimator left at -1."""
    return int(np.count_nonzero(np.asarray(model._fitted_codes) < 0))  # type: ignore[attr-defined]


def _describe(method: str, setting: dict[str, Any], standardized: bool) -> str:
    """A candidate as the verbose output names it: "graph k=10, standardised"."""
    values = " ".join(f"{name}={value:.4g}" if isinstance(value, float) else f"{name}={value}"
                      for name, value in setting.items())
    return " ".join(part for part in (method, values) if part) + (", standardised" if standardized else "")


def _printer(verbose: bool) -> Any:
    """A function printing one "[AutoClustering] ..." line, or doing nothing unless ``verbose``."""
    def say(message: str) -> None:
        if verbose:
            print(f"[AutoClustering] {message}", flush=True)

    return say
