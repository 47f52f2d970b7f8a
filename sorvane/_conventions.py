"""The transductive-classifier side of the estimators: predictions, scores, degrees of belief.

The estimators complete a partial labelling the way scikit-learn's ``LabelSpreading`` does, so they
follow its conventions: ``transduction_``, ``classes_``, ``label_distributions_``,
``predict_proba`` and a ``score`` that counts only the labeled entries of ``y``.
"""

from __future__ import annotations

import warnings
from typing import Any

import numpy as np
from numpy.typing import ArrayLike, NDArray
from sklearn.base import ClassifierMixin
from sklearn.utils.validation import check_is_fitted

from ._validation import unlabeled_mask


class TransductiveClassifierMixin(ClassifierMixin):
    """``score``, ``predict_proba`` and ``transduction_`` over a fitted labelling.

    The class using it sets ``labels_``, ``transduction_`` (the same array), ``classes_`` and
    ``label_distributions_`` in ``fit`` and provides ``_nearest_indices(X)``, the index of the
    fitted sample nearest to each row of ``X``.
    """

    labels_: NDArray[Any]
    transduction_: NDArray[Any]
    classes_: NDArray[Any]
    label_distributions_: NDArray[np.float64]
    stage_times_: dict[str, float]

    def _nearest_indices(self, X: ArrayLike) -> NDArray[np.intp]:  # pragma: no cover - provided by the estimator
        raise NotImplementedError

    def predict(self, X: ArrayLike) -> NDArray[Any]:
        """The label of the nearest fitted sample for every row of ``X``.

        Parameters
        ----------
        X : array-like of shape (n_queries, n_features)
            New samples, or distances to the fitted samples with ``metric="precomputed"``.

        Returns
        -------
        labels : ndarray of shape (n_queries,)
        """
        check_is_fitted(self, "labels_")
        return self.labels_[self._nearest_indices(X)]

    def predict_proba(self, X: ArrayLike) -> NDArray[np.float64]:
        """The class distribution of the nearest fitted sample for every row of ``X``.

        Parameters
        ----------
        X : array-like of shape (n_queries, n_features)
            New samples, or distances to the fitted samples with ``metric="precomputed"``.

        Returns
        -------
        probabilities : ndarray of shape (n_queries, n_classes)
            Columns in the order of ``classes_``; rows of ``label_distributions_``.
        """
        check_is_fitted(self, "label_distributions_")
        return self._distribution_rows(self._nearest_indices(X))

    def _distribution_rows(self, indices: NDArray[np.intp]) -> NDArray[np.float64]:
        """Rows ``indices`` of ``label_distributions_``."""
        return self.label_distributions_[indices]

    def score(self, X: ArrayLike, y: ArrayLike, sample_weight: ArrayLike | None = None) -> float:
        """Accuracy of ``predict(X)`` on the labeled entries of ``y``; unlabeled entries are ignored.

        Parameters
        ----------
        X : array-like of shape (n_samples, n_features)
        y : array-like of shape (n_samples,)
            True classes; the entries that mark an unlabeled sample (-1, NaN, pandas' NA, None,
            "" or "-1") are left out.
        sample_weight : array-like of shape (n_samples,), optional
            Weights of the samples.

        Returns
        -------
        accuracy : float
            In [0, 1]. A ``ValueError`` if ``y`` has no labeled entry.
        """
        truth = np.asarray(y)
        if truth.ndim == 2 and truth.shape[1] == 1:
            truth = truth[:, 0]
        labeled = ~unlabeled_mask(truth)
        if not labeled.any():
            raise ValueError("y holds no labeled sample to score on (every entry marks an unlabeled sample)")
        predicted = self.predict(X)
        if predicted.shape[0] != truth.shape[0]:
            raise ValueError(f"y has {truth.shape[0]} labels but X has {predicted.shape[0]} samples")
        _check_seen_classes(truth[labeled], self.classes_)
        hits = _same_class(predicted[labeled], truth[labeled])
        weights = None if sample_weight is None else np.asarray(sample_weight, dtype=np.float64)[labeled]
        return float(np.average(hits, weights=weights))


# What to split with when a split has hidden whole classes from the fit.
_SPLIT_ADVICE = (
    "split with cv=sorvane.LabeledHoldout(), which holds out part of the labeled samples of every "
    "class. (Given an integer cv, scikit-learn stratifies the folds by class only when y's type is "
    "'binary' or 'multiclass': with None or pandas' NA marking unlabeled samples it takes unshuffled "
    "KFold, whose folds on class-sorted rows hold whole classes; with NaN it refuses y.)"
)


def _check_seen_classes(truth: NDArray[Any], classes: NDArray[Any]) -> None:
    """Refuse a scoring where no labeled entry of ``y`` is of a class the fit saw (the score could
    only be 0: a split that hid whole classes), and warn where some are not."""
    seen = set(classes.tolist())
    unseen = sorted({value for value in truth.tolist() if value not in seen}, key=str)
    if not unseen:
        return
    shown = ", ".join(repr(value) for value in unseen[:5]) + (", ..." if len(unseen) > 5 else "")
    if all(value not in seen for value in truth.tolist()):
        raise ValueError(
            f"none of the classes of y's labeled entries ({shown}) were among the classes the fit saw, so "
            f"the score could only be 0: the split left every labeled sample of those classes out of the "
            f"training part; {_SPLIT_ADVICE}"
        )
    warnings.warn(
        f"y holds classes the fit never saw ({shown}): their entries count as misses. If a "
        f"cross-validation split put all their labeled samples in the test part, {_SPLIT_ADVICE}",
        UserWarning,
        stacklevel=3,
    )


def _same_class(predicted: NDArray[Any], truth: NDArray[Any]) -> NDArray[np.bool_]:
    """Elementwise class equality across the types a class may come in (1 == 1.0, "a" == "a")."""
    if predicted.dtype.kind in "iuf" and truth.dtype.kind in "iuf":
        return np.asarray(predicted == truth)
    return np.fromiter((p == t for p, t in zip(predicted.tolist(), truth.tolist())), dtype=bool,
                       count=truth.shape[0])


def one_hot(codes: NDArray[Any], n_classes: int) -> NDArray[np.float64]:
    """Rows of zeros with a one in column ``code``; all zeros where the code is -1 (unreached)."""
    codes = np.asarray(codes, dtype=np.int64)
    distributions = np.zeros((codes.shape[0], n_classes), dtype=np.float64)
    reached = np.flatnonzero(codes >= 0)
    distributions[reached, codes[reached]] = 1.0
    return distributions
