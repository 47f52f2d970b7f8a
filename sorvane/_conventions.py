"""The transductive-classifier side of the estimators: scores, degrees of belief, sparse input.

The estimators complete a partial labelling the way scikit-learn's ``LabelSpreading`` does, so they
follow its conventions: ``transduction_``, ``classes_``, ``label_distributions_``,
``predict_proba`` and a ``score`` that counts only the labeled entries of ``y``.
"""

from __future__ import annotations

import numbers
import sys
from typing import Any

import numpy as np
from numpy.typing import ArrayLike, NDArray
from sklearn.base import ClassifierMixin
from sklearn.utils.validation import check_is_fitted

_GIB = 2**30


def is_missing_label(value: object) -> bool:
    """Whether one entry of an object ``y`` marks an unlabeled sample: None, NaN, pandas' NA,
    -1, "-1" or the empty string."""
    if value is None:
        return True
    pandas = sys.modules.get("pandas")  # pandas' NA can only come from pandas, already imported
    if pandas is not None and value is pandas.NA:
        return True
    if isinstance(value, (str, bytes)):
        return value in ("", "-1", b"", b"-1")
    if isinstance(value, (bool, np.bool_)):
        return False
    if isinstance(value, numbers.Real):
        return bool(value == -1 or value != value)  # -1 or NaN
    return False


def whole_number_classes(classes: NDArray[Any]) -> NDArray[Any]:
    """Float class values as integers; refuses classes that are not whole numbers.

    A float ``y`` is what a label column with NaN for unlabeled becomes (pandas, CSV readers), so
    its classes 0., 1., 2. mean the integers 0, 1, 2. A fractional value means the target is a
    measurement rather than a class, as scikit-learn's classifiers judge it.
    """
    if classes.dtype.kind != "f":
        return classes
    whole = np.isfinite(classes) & (classes == np.round(classes)) & (np.abs(classes) < 2.0**63)
    if not whole.all():
        raise ValueError(
            "Unknown label type: continuous. y must hold class values (integers or strings); a float y "
            f"may hold whole numbers only, with NaN or -1 for unlabeled samples, got {classes[~whole][0]!r}"
        )
    return classes.astype(np.int64)


def refuse_sparse(X: object, method: str) -> None:
    """Raise a TypeError that says how to densify ``X`` and what it costs, if ``X`` is sparse."""
    import scipy.sparse

    if not scipy.sparse.issparse(X):
        return
    rows, columns = X.shape  # type: ignore[attr-defined]
    stored = X.nnz  # type: ignore[attr-defined]
    dense_bytes = 8 * rows * columns
    raise TypeError(
        f"X is a scipy sparse matrix ({rows} x {columns}, {stored} stored values); the {method} works on "
        f"dense data: pass X.toarray(), which takes {dense_bytes / _GIB:.3g} GiB of float64"
        + (", or reduce the features first (e.g. TruncatedSVD)" if columns > 1000 else "")
    )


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
        from .estimators import _unlabeled_mask  # the one definition of an unlabeled entry

        truth = np.asarray(y)
        if truth.ndim == 2 and truth.shape[1] == 1:
            truth = truth[:, 0]
        labeled = ~_unlabeled_mask(truth)
        if not labeled.any():
            raise ValueError("y holds no labeled sample to score on (every entry marks an unlabeled sample)")
        predicted = self.predict(X)
        if predicted.shape[0] != truth.shape[0]:
            raise ValueError(f"y has {truth.shape[0]} labels but X has {predicted.shape[0]} samples")
        hits = _same_class(predicted[labeled], truth[labeled])
        weights = None if sample_weight is None else np.asarray(sample_weight, dtype=np.float64)[labeled]
        return float(np.average(hits, weights=weights))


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
