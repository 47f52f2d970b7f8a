"""The skeleton every method's estimator shares: the checks and timing of ``fit``, ``predict`` by
the nearest fitted sample, the transductive-classifier conventions and the holdout hook.

A method's module subclasses :class:`SemiSupervisedClustering` and provides ``_checked_params``
(its parameters checked against the data) and ``_run`` (the method itself, on label codes).
"""

from __future__ import annotations

import time
import warnings
from contextlib import contextmanager
from typing import TYPE_CHECKING, Any

import numpy as np
from numpy.typing import ArrayLike, NDArray
from sklearn.base import BaseEstimator
from sklearn.utils.validation import check_is_fitted

from ._conventions import TransductiveClassifierMixin, one_hot
from ._holdout import NotEnoughLabels, choose_by_holdout
from ._nearest import NearestFitted
from ._parallel import resolve_n_jobs
from ._validation import (
    FLOAT32_MAX,
    check_samples,
    check_sparse_distances,
    check_square_distances,
    decode_labels,
    distance_overflow,
    encode_labels,
    is_dask_array,
    nearest_stored,
    refuse_sparse,
)

if TYPE_CHECKING:
    from typing_extensions import Self

# predict() finds the nearest fitted sample with a k-d tree: in the estimator's metric where that is
# a Minkowski distance, Euclidean otherwise.
MINKOWSKI_POWERS = {"cityblock": 1, "manhattan": 1, "l1": 1, "chebyshev": np.inf, "infinity": np.inf}


class SemiSupervisedClustering(TransductiveClassifierMixin, BaseEstimator):
    """What the three methods share: input checks, label mapping, timing, predict, score.

    They are transductive classifiers in the manner of scikit-learn's ``LabelSpreading``:
    ``fit(X, y)`` completes the labelling ``y`` of ``X`` (``labels_``, also ``transduction_``),
    ``predict`` and ``predict_proba`` answer for new samples from the nearest fitted sample, and
    ``score`` is the accuracy on the labeled entries of ``y``.
    """

    # What the method is called in messages ("graph method", ...).
    _method_name = "method"
    # (largest distance the method can hold, whether it sums columns): see `distance_overflow`.
    # The graph method adds two float32 distances before it compares them.
    _distance_limits = (FLOAT32_MAX / 2, False)
    # Parameters that, besides the data's shape, say how large a problem is (in MemoryError messages).
    _size_params = ()
    # Whether metric="precomputed" takes a sparse neighbour graph of distances.
    _takes_neighbour_graph = False

    def __sklearn_tags__(self):
        tags = super().__sklearn_tags__()
        tags.target_tags.required = True
        tags.input_tags.pairwise = self._precomputed()
        return tags

    def _precomputed(self):
        return getattr(self, "metric", None) == "precomputed"

    def fit(self, X: ArrayLike, y: ArrayLike) -> Self:
        """Complete the partial labelling ``y`` of the samples ``X``.

        Parameters
        ----------
        X : array-like of shape (n_samples, n_features), or (n_samples, n_samples)
            The samples; numeric and finite. With ``metric="precomputed"``, the square matrix of
            distances between the samples.
        y : array-like of shape (n_samples,)
            A class value (integers, strings, or whole numbers in a float ``y``) for each labeled
            sample, and for each unlabeled one -1, NaN, pandas' ``<NA>``, None, "" or "-1".

        Returns
        -------
        self
        """
        import scipy.sparse

        if self._precomputed() and self._takes_neighbour_graph and scipy.sparse.issparse(X):
            X = check_sparse_distances(X)
            self.n_features_in_ = X.shape[1]
            if hasattr(self, "feature_names_in_"):
                del self.feature_names_in_
        else:
            refuse_sparse(X, self._method_name, self._graph_advice())
            X = check_samples(self, X, reset=True, keep_float32=self._keeps_float32(X))
            if self._precomputed():
                check_square_distances(X)
        codes, classes = encode_labels(y, X.shape[0], type(self).__name__)
        params = self._checked_params(X, codes, classes)
        metric = params.get("metric", "euclidean")
        overflow = distance_overflow(X, metric, params.get("p", 2), *self._distance_limits)
        if overflow is not None:
            raise ValueError(
                f"X's scale does not fit the distance computation of {type(self).__name__}: {overflow}. "
                "Scale the features, for example with sklearn.preprocessing.StandardScaler "
                "(--standardize on the command line)"
            )
        self._problem = (
            f"{X.shape[0]} samples, {X.shape[1]} features, {int(np.count_nonzero(codes >= 0))} labeled, "
            f"{len(classes)} classes" + "".join(f", {name}={params[name]}" for name in self._size_params if name in params)
        )
        self.stage_times_ = {}
        start = time.perf_counter()
        params = self._choose_by_holdout(X, codes, params)
        for name in self._reported_params:
            setattr(self, f"{name}_", params[name])
        result = self._run(X, codes, params)
        self.stage_times_["total"] = time.perf_counter() - start
        self.classes_ = classes
        self.labels_ = decode_labels(result, classes)
        self.transduction_ = self.labels_
        self._distributions = self._label_distributions(result, len(classes))
        self._fitted_codes = result
        self._fit_X = X
        self._nearest_fitted = NearestFitted(X, self._query_p())
        return self

    def _choose_by_holdout(self, X, codes, params):
        """``params`` with the value "holdout" of ``_holdout_parameter`` replaced by the candidate
        that recovers the most held-out labels (or the default, with a warning, when some class
        has fewer than two labeled samples); the candidates' scores go to ``holdout_scores_``."""
        name = self._holdout_parameter
        if name is None or not isinstance(params.get(name), str) or params[name] != "holdout":
            return params
        with self._stage("holdout selection"):
            try:
                value, scores = choose_by_holdout(self, X, codes, name, self._holdout_candidates(X, params))
            except NotEnoughLabels as reason:
                value, scores = self._holdout_fallback(X), {}
                warnings.warn(f"{reason}: {name} takes its default instead", UserWarning, stacklevel=3)
        self.holdout_scores_ = scores
        return {**params, name: value}

    # The parameter that may be "holdout", and the fitted parameters reported as `<name>_`.
    _holdout_parameter = None
    _reported_params = ()

    def _holdout_candidates(self, X, params):
        """The values the holdout choice of ``_holdout_parameter`` tries on ``X`` (a method that has
        such a parameter says which)."""
        raise NotImplementedError

    def _holdout_fallback(self, X):
        """The value ``_holdout_parameter`` takes when nothing can be held out."""
        raise NotImplementedError

    def _label_distributions(self, codes, n_classes):
        """Degree of belief per class for every fitted sample, or None where the rows are one-hot
        (the tree cut and the density method decide each sample outright; all zeros where
        unreached): those are built from the codes when asked for, since n_samples x n_classes
        floats held after every fit would outweigh all else a large fit keeps."""
        return None

    @property
    def label_distributions_(self) -> NDArray[np.float64]:
        """Degree of belief per class for every fitted sample, columns in the order of ``classes_``.

        ndarray of shape (n_samples, n_classes): the graph method's normalised propagation votes;
        one-hot rows for the tree cut and the density method, which decide each sample outright;
        zeros for a sample left at -1.
        """
        if "_distributions" not in self.__dict__:
            raise AttributeError(f"{type(self).__name__} has no label_distributions_ before fit")
        if self._distributions is None:
            return one_hot(self._fitted_codes, len(self.classes_))
        return self._distributions

    def _distribution_rows(self, indices):
        if self._distributions is None:
            return one_hot(self._fitted_codes[indices], len(self.classes_))
        return self._distributions[indices]

    def fit_predict(self, X: ArrayLike, y: ArrayLike) -> NDArray[Any]:
        """Fit and return ``labels_``: the completed labelling of ``X``.

        Parameters
        ----------
        X : array-like of shape (n_samples, n_features), or (n_samples, n_samples)
            The samples, as for ``fit``.
        y : array-like of shape (n_samples,)
            The partial labelling, as for ``fit``.

        Returns
        -------
        labels : ndarray of shape (n_samples,)
            ``labels_``, in the class values of ``y``.
        """
        return self.fit(X, y).labels_

    def predict(self, X: ArrayLike) -> NDArray[Any]:
        """The label of the nearest fitted sample for every row of ``X``.

        The fitted samples' k-d tree is built by the first call and reused by the next ones; from 32
        features on, Euclidean distances are found by matrix products instead (a tree visits nearly
        every sample there), with the same nearest sample; at equal distances the first fitted one.
        A Dask array is predicted lazily, block by block of rows: the result is a Dask array.

        Parameters
        ----------
        X : array-like of shape (n_queries, n_features), or (n_queries, n_fitted)
            New samples; with ``metric="precomputed"``, their distances to the fitted samples
            (for a method that takes a neighbour graph also as a scipy sparse matrix, such as
            ``KNeighborsTransformer(mode="distance").transform`` writes: the nearest stored entry of
            each row, the lowest sample on a tie).

        Returns
        -------
        labels : ndarray of shape (n_queries,)
            In the class values of ``classes_`` (-1 where the nearest fitted sample was left
            unreached, which only the graph method may do).
        """
        check_is_fitted(self, "labels_")
        if is_dask_array(X):
            from .distributed import predict_blocks

            return predict_blocks(self, X)
        return self.labels_[self._nearest_indices(X)]

    def _nearest_indices(self, X):
        """Index of the nearest fitted sample for every row of ``X``."""
        check_is_fitted(self, "labels_")
        if self._precomputed() and self._takes_neighbour_graph:
            import scipy.sparse

            if scipy.sparse.issparse(X):
                return nearest_stored(X, self._fit_X.shape[0])
        refuse_sparse(X, self._method_name, self._graph_advice())
        if self._precomputed():
            shape = np.shape(X)
            if len(shape) == 2 and shape[1] != self._fit_X.shape[0]:
                raise ValueError(
                    f"with metric='precomputed', X must hold the distances to the {self._fit_X.shape[0]} fitted "
                    f"samples (one column each), got {shape[1]} columns"
                )
            return np.argmin(check_samples(self, X, reset=False), axis=1).astype(np.intp)
        X = check_samples(self, X, reset=False)
        return self._nearest_fitted.query(X, workers=self._threads())

    def _query_p(self):
        return 2

    def _graph_advice(self):
        """What to do with a square sparse ``X`` that may be a neighbour graph of distances."""
        if not self._takes_neighbour_graph:
            return ""
        return "If X is a sparse neighbour graph of distances, give metric='precomputed'"

    def _keeps_float32(self, X):
        """Whether ``fit`` works on float32 samples ``X`` (not yet checked) as given (the method reads them as doubles, with the
        same result as for float64 samples of the same values), rather than on a float64 copy."""
        return False

    def _threads(self):
        """Threads for the native loops, from ``n_jobs`` (all cores when None)."""
        return resolve_n_jobs(getattr(self, "n_jobs", None))

    def _progress(self, stage):
        """A ``progress(done, total)`` callable for a native loop of ``stage``, or None when not verbose.

        The native loops call it every few seconds while they run.
        """
        if not self.verbose:
            return None
        name = type(self).__name__

        def report(done, total):
            share = 100.0 * done / total if total else 100.0
            print(f"[{name}] {stage}: {share:.0f}% ({done} of {total})", flush=True)

        return report

    @contextmanager
    def _stage(self, name):
        start = time.perf_counter()
        try:
            yield
        except MemoryError as error:
            # The kernel's own message stays on the chained error.
            raise MemoryError(
                f"{type(self).__name__} ran out of memory in its {name} stage "
                f"({getattr(self, '_problem', 'size unknown')})"
            ) from error
        elapsed = time.perf_counter() - start
        self.stage_times_[name] = self.stage_times_.get(name, 0.0) + elapsed
        if self.verbose:
            print(f"[{type(self).__name__}] {name}: {elapsed:.3f} s", flush=True)
