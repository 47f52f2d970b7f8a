"""Choosing settings and methods by holding out labeled samples: the splitter with scikit-learn's
model selection, k="holdout", eps="holdout" and the selector."""

import warnings

import numpy as np
import pytest
from sklearn import datasets
from sklearn.model_selection import GridSearchCV, cross_val_score
from sklearn.utils.estimator_checks import parametrize_with_checks

import sorvane
from sorvane import (AutoClustering, DensityClustering, GraphClustering, LabeledHoldout, PoissonClustering,
                     TreeCutClustering)
from sorvane.model_selection import NotEnoughLabels, holdout_splits


def _keep(y, per_class, seed=0):
    """-1 everywhere but ``per_class`` samples of each class."""
    rng = np.random.default_rng(seed)
    partial = np.full_like(y, -1)
    for value in np.unique(y):
        chosen = rng.choice(np.flatnonzero(y == value), size=per_class, replace=False)
        partial[chosen] = value
    return partial


@pytest.fixture(scope="module")
def iris():
    X, y = datasets.load_iris(return_X_y=True)
    return X, y, _keep(y, 10)


@pytest.fixture(scope="module")
def circles():
    """Two concentric rings: the density method's default radius floods one with the other."""
    X, y = datasets.make_circles(n_samples=300, noise=0.05, factor=0.5, random_state=0)
    return X, y, _keep(y, 8)


# ---- the folds --------------------------------------------------------------------------------------------


@pytest.mark.parametrize(
    "counts, n_splits, folds",
    [([2, 2, 2], 5, 2), ([3, 7, 1], 5, 5), ([10, 10], 3, 3), ([1, 2], 4, 2)],
    ids=["pairs", "uneven-with-single", "many", "single-and-pair"],
)
def test_folds_hold_out_every_labeled_sample_once_and_never_a_class_last(counts, n_splits, folds):
    codes = np.concatenate([np.full(c, k) for k, c in enumerate(counts)] + [np.full(5, -1)])
    codes = np.random.default_rng(1).permutation(codes)
    splits = holdout_splits(codes, n_splits, random_state=3, require_every_class=False)
    assert len(splits) == folds
    held = np.concatenate(splits)
    assert len(held) == len(set(held.tolist()))  # each at most once
    expected = {i for i in np.flatnonzero(codes >= 0) if counts[codes[i]] >= 2}
    assert set(held.tolist()) == expected  # every one of a class with two or more, no unlabeled one
    for fold in splits:
        for k, count in enumerate(counts):
            taken = np.count_nonzero(codes[fold] == k)
            assert taken < count or count == 0
            assert taken >= min(1, count - 1) if count >= folds else True  # stratified


@pytest.mark.parametrize("per_class, rounds", [(10, 2), (40, 1)], ids=["few-labels", "many-labels"])
def test_selector_deals_few_labels_to_folds_again(per_class, rounds):
    from sorvane.model_selection import selector_splits

    codes = np.random.default_rng(2).permutation(np.repeat([0, 1, 2, -1], per_class))
    splits, per_round = selector_splits(codes, 5, random_state=4)
    assert per_round == 3 * per_class and len(splits) == 5 * rounds
    held = np.sort(np.concatenate(splits))
    np.testing.assert_array_equal(held, np.repeat(np.flatnonzero(codes >= 0), rounds))  # once per round
    if rounds == 2:  # another shuffle, not the same folds twice
        assert {tuple(fold) for fold in splits[:5]} != {tuple(fold) for fold in splits[5:]}


def test_folds_refuse_a_class_with_one_label_when_every_class_must_be_scored():
    codes = np.array([0, 0, 0, 1, -1, -1])
    with pytest.raises(NotEnoughLabels, match="1 class"):
        holdout_splits(codes)
    with pytest.raises(ValueError, match="no class has two labeled samples"):
        list(LabeledHoldout().split(np.zeros((4, 1)), [0, 1, 2, -1]))


# ---- with scikit-learn's model selection --------------------------------------------------------------------


@pytest.mark.filterwarnings("ignore:.*keep the label -1")  # k=3 leaves a few samples unreached
def test_grid_search_over_k_with_the_splitter(iris):
    X, y, partial = iris
    search = GridSearchCV(GraphClustering(), {"k": [3, 5, 10, 20]}, cv=LabeledHoldout(random_state=0))
    search.fit(X, partial)
    assert search.best_params_["k"] in (3, 5, 10, 20)
    scores = search.cv_results_["mean_test_score"]
    assert np.all((scores > 0.8) & (scores <= 1.0))
    assert search.best_estimator_.labels_.shape == (150,)
    # the refitted winner is scored on the labels it was never given
    hidden = partial == -1
    assert search.best_estimator_.score(X[hidden], y[hidden]) > 0.85


@pytest.mark.parametrize("estimator", [GraphClustering(), TreeCutClustering(), DensityClustering()],
                         ids=["graph", "tree", "density"])
def test_cross_val_score_on_iris_is_sensible(estimator, iris):
    X, y, partial = iris
    scores = cross_val_score(estimator, X, partial, cv=LabeledHoldout(random_state=0))
    assert scores.shape == (5,)
    assert scores.mean() > 0.85
    # scikit-learn's own stratified folds: the -1 entries of a test fold are not counted as errors
    assert cross_val_score(estimator, X, partial).mean() > 0.85


def _marked(partial, mark):
    """``partial`` with ``mark`` instead of -1 for the unlabeled samples (classes as strings where the
    mark is a string)."""
    unlabeled = partial == -1
    if mark == "nan":
        marked = partial.astype(float)
        marked[unlabeled] = np.nan
        return marked
    if mark in ("", "-1"):
        return np.where(unlabeled, mark, partial.astype(str))
    if mark is None:
        marked = partial.astype(object)
        marked[unlabeled] = None
        return marked
    pandas = pytest.importorskip("pandas")
    if mark == "Int64 NA":
        return pandas.Series(pandas.array(np.where(unlabeled, None, partial), dtype="Int64"))
    return pandas.Series(np.where(unlabeled, None, partial.astype(str)), dtype="string")  # string NA


MARKS = ["nan", None, "", "-1", "Int64 NA", "string NA"]


@pytest.mark.parametrize("mark", MARKS)
def test_labeled_holdout_scores_every_unlabeled_mark_as_minus_one(mark, iris):
    X, _, partial = iris
    for estimator in (GraphClustering(), TreeCutClustering(), DensityClustering()):
        expected = cross_val_score(estimator, X, partial, cv=LabeledHoldout(random_state=0))
        scores = cross_val_score(estimator, X, _marked(partial, mark), cv=LabeledHoldout(random_state=0),
                                 error_score="raise")
        np.testing.assert_array_equal(scores, expected)


@pytest.mark.parametrize("mark", ["", "-1", None, "Int64 NA", "string NA", "nan"])
def test_integer_cv_stratifies_or_refuses_clearly(mark, iris):
    """scikit-learn stratifies an integer cv by y's classes only when y's type is 'binary' or
    'multiclass'; iris's rows are sorted by class, so its unshuffled KFold fallback hides whole
    classes from the fit: the score says so and names the splitter to use."""
    X, _, partial = iris
    marked = _marked(partial, mark)
    if mark in ("", "-1"):  # the unlabeled mark is one more class to stratify by, as -1 is
        expected = cross_val_score(GraphClustering(), X, partial, cv=3)
        np.testing.assert_array_equal(cross_val_score(GraphClustering(), X, marked, cv=3), expected)
    elif mark is None:  # scikit-learn's type "unknown": KFold
        with pytest.raises(ValueError, match=r"LabeledHoldout\(\).*unshuffled KFold"):
            cross_val_score(GraphClustering(), X, marked, cv=3, error_score="raise")
        with pytest.warns(UserWarning, match="Scoring failed"):  # the default error_score: NaN, and why
            assert np.isnan(cross_val_score(GraphClustering(), X, marked, cv=3)).all()
    else:  # NaN, or NA among strings: scikit-learn refuses y before any fit
        with pytest.raises((ValueError, TypeError), match="NaN|NA"):
            cross_val_score(GraphClustering(), X, marked, cv=3)


def test_score_warns_of_classes_the_fit_never_saw(iris):
    X, y, partial = iris
    model = GraphClustering().fit(X[y < 2], partial[y < 2])
    with pytest.warns(UserWarning, match=r"never saw \(2\).*LabeledHoldout"):
        assert 0.4 < model.score(X, y) < 0.7


# ---- settings chosen by holdout ------------------------------------------------------------------------------


def test_k_holdout_chooses_among_its_candidates_and_reports_it(iris):
    X, _, partial = iris
    model = GraphClustering(k="holdout").fit(X, partial)
    assert set(model.holdout_scores_) == {5, 10, 15, 25, 40}
    assert model.holdout_scores_[model.k_] == max(model.holdout_scores_.values())
    assert "holdout selection" in model.stage_times_
    assert GraphClustering().fit(X, partial).k_ == 10


def test_eps_holdout_beats_the_default_where_the_default_floods(circles):
    X, y, partial = circles
    default = DensityClustering().fit(X, partial)
    chosen = DensityClustering(eps="holdout").fit(X, partial)
    assert chosen.eps_ in chosen.holdout_scores_
    assert chosen.eps_ != default.eps_
    assert chosen.score(X, y) > default.score(X, y) + 0.15
    assert "holdout selection" in chosen.stage_times_


@pytest.mark.parametrize("estimator, attribute, default", [
    (GraphClustering(k="holdout"), "k_", 10),
    (DensityClustering(eps="holdout"), "eps_", None),
], ids=["k", "eps"])
def test_holdout_falls_back_to_the_default_when_a_class_has_one_label(estimator, attribute, default, iris):
    X, _, partial = iris
    partial = partial.copy()
    partial[np.flatnonzero(partial == 2)[1:]] = -1  # class 2 keeps a single label
    with pytest.warns(UserWarning, match="fewer than two labeled samples.*takes its default"):
        model = estimator.fit(X, partial)
    assert model.holdout_scores_ == {}
    if default is None:
        assert getattr(model, attribute) == DensityClustering().fit(X, partial).eps_
    else:
        assert getattr(model, attribute) == default


def test_holdout_keeps_the_label_values(iris):
    X, y, partial = iris
    names = np.array(["setosa", "versicolor", "virginica"], dtype=object)
    given = np.where(partial >= 0, names[np.maximum(partial, 0)], None)
    model = GraphClustering(k="holdout").fit(X, given)
    np.testing.assert_array_equal(model.classes_, names)
    assert model.score(X, names[y]) > 0.85


# ---- the selector ----------------------------------------------------------------------------------------------


def test_selector_picks_a_method_that_suits_the_data(circles):
    X, y, partial = circles
    model = sorvane.AutoClustering().fit(X, partial)
    assert model.best_params_["method"] != "density" and not model.best_params_["fallback"]
    best = max(entry["score"] for entry in model.holdout_scores_)
    assert best == 1.0
    assert model.score(X, y) > 0.98  # the density default gets about 0.6 here
    assert model.labels_ is model.best_estimator_.labels_
    np.testing.assert_array_equal(model.predict(X[:5]), model.best_estimator_.predict(X[:5]))
    assert model.predict_proba(X[:5]).shape == (5, 2)
    assert set(model.stage_times_) == {"holdout selection", "final fit", "total"}


@pytest.fixture(scope="module")
def units_apart():
    """The class is told by a feature in small units; a noise feature in large units swamps every
    distance unless the features are standardised."""
    rng = np.random.default_rng(0)
    y = np.repeat([0, 1], 100)
    X = np.column_stack([y * 2.0 - 1.0 + rng.normal(0, 0.2, 200), rng.normal(0, 1000.0, 200)])
    return X, y, _keep(y, 8)


def test_selector_standardises_where_units_differ_and_predicts_through_the_same_scaling(units_apart):
    X, y, partial = units_apart
    model = AutoClustering().fit(X, partial)
    assert model.best_params_["standardized"] and model.scaler_ is not None
    assert model.score(X, y) > 0.95
    np.testing.assert_array_equal(model.predict(X), model.labels_)  # new samples meet the winner's scaling
    entries = model.holdout_scores_
    assert len(entries) == 16 and sum(entry["standardized"] for entry in entries) == 8
    # already standardised features are not tried twice, and the choice can be switched off
    scaled = (X - X.mean(axis=0)) / X.std(axis=0)
    assert not any(entry["standardized"] for entry in AutoClustering().fit(scaled, partial).holdout_scores_)
    as_given = AutoClustering(try_standardized=False).fit(X, partial)
    assert as_given.scaler_ is None and len(as_given.holdout_scores_) == 8


@pytest.mark.parametrize("try_standardized", [False, True], ids=["raw-winner", "scaled-winner"])
def test_selector_on_a_dataframe_predicts_without_feature_name_warnings(try_standardized, units_apart):
    pandas = pytest.importorskip("pandas")
    X, y, partial = units_apart
    frame = pandas.DataFrame(X, columns=[f"f{i}" for i in range(X.shape[1])])
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        model = AutoClustering(try_standardized=try_standardized).fit(frame, partial)
        assert model.best_params_["standardized"] == try_standardized
        model.predict(frame), model.predict_proba(frame), model.score(frame, y)
    with pytest.raises(ValueError, match="feature names"):  # names are checked against fit's
        model.predict(frame.rename(columns={"f0": "other"}))


def test_selector_verbose_output_states_the_plan_the_progress_and_the_winner(iris, capsys):
    X, _, partial = iris
    model = AutoClustering(verbose=True).fit(X, partial)
    lines = capsys.readouterr().out.splitlines()
    candidates = len(model.holdout_scores_)
    assert lines[0].startswith(f"[AutoClustering] {candidates} candidates x ")
    assert [line.split()[1] for line in lines[1:candidates + 1]] == [f"{i}/{candidates}" for i in
                                                                      range(1, candidates + 1)]
    assert all("holdout left" in line for line in lines[1:candidates + 1])
    winner = lines[candidates + 1]
    assert winner.startswith(f"[AutoClustering] winner: {model.best_params_['method']}")
    assert (", standardised (" in winner) == model.best_params_["standardized"]
    assert lines[-1].startswith("[AutoClustering] holdout ") and "total" in lines[-1]


class _Given(GraphClustering):
    """A "method" whose labelling is given: k selects it; classes 0 and 1 become "a" and "b" for
    string classes, where -1 (unreached) makes the labelling an object array."""

    LABELLINGS = {1: [0, 0, 1, 1, 1, 1], 2: [0, 0, 0, 1, 1, 1], 3: [0, 0, 1, 1, 1, -1], 4: [0, 0, 0, 0, 0, 1]}
    names = None

    def fit(self, X, y):
        codes = np.array(self.LABELLINGS[self.k])
        if self.names is None:
            self.labels_ = codes
        else:
            self.labels_ = np.array([self.names[c] if c >= 0 else -1 for c in codes], dtype=object)
        return self


@pytest.mark.parametrize("names", [None, ("a", "b")], ids=["integers", "strings-and-unreached"])
def test_ties_go_to_the_labelling_the_near_best_vote_for(names, monkeypatch):
    from sorvane.model_selection import pick_by_holdout

    monkeypatch.setattr(_Given, "names", names)
    candidates = [_Given(k=k) for k in (2, 1, 3, 4, 4)]
    data = [np.zeros((6, 1))] * len(candidates)
    y = [0, -1, -1, -1, -1, 1]
    # 10 held-out labels: k=3 is one label behind the tied k=2 and k=1 and votes; the two k=4 are
    # far behind and do not (with them, sample 2 would go to class 0 and so would the tie, to k=2)
    chosen, fitted = pick_by_holdout(candidates, data, y, [0.9, 0.9, 0.8, 0.5, 0.5], 10)
    assert chosen == 1 and fitted[1].k == 1
    assert set(fitted) == {0, 1, 2}
    # a single best needs no fit here; the caller fits it
    assert pick_by_holdout(candidates, data, y, [0.8, 0.9, 0.8, 0.5, 0.5], 10) == (1, {})
    # the selector's rule: all within one label compete, so k=1 wins from one label behind k=2
    assert pick_by_holdout(candidates, data, y, [0.9, 0.8, 0.8, 0.5, 0.5], 10, near_compete=True)[0] == 1
    assert pick_by_holdout(candidates, data, y, [0.9, 0.7, 0.7, 0.5, 0.5], 10, near_compete=True) == (0, {})


def test_selector_falls_back_to_poisson_learning_with_a_single_label_in_a_class(iris):
    X, _, partial = iris
    partial = partial.copy()
    partial[np.flatnonzero(partial == 0)[1:]] = -1
    with pytest.warns(UserWarning, match="fitting Poisson learning with its default settings"):
        model = AutoClustering().fit(X, partial)
    assert model.best_params_ == {"method": "poisson", "k": 10, "standardized": False, "fallback": True}
    assert model.holdout_scores_ == []
    np.testing.assert_array_equal(model.labels_, PoissonClustering().fit(X, partial).labels_)


@pytest.mark.parametrize("poisson_score, chosen", [(0.899, "poisson"), (0.5, "graph")])
def test_selector_never_leaves_samples_unlabeled_without_a_word(poisson_score, chosen, iris, monkeypatch):
    # the best candidate stops its propagation early and leaves samples at -1: a candidate within
    # one held-out label that labels every sample takes its place; without one, its warning is passed on
    import sorvane.model_selection as selection

    X, _, partial = iris
    candidates = [("graph", {"k": 5}, GraphClustering(k=5, max_iterations=1)),
                  ("poisson", {"k": 10}, PoissonClustering())]
    scores = iter([0.9, poisson_score])
    monkeypatch.setattr(AutoClustering, "_candidates", lambda self, X: candidates)
    monkeypatch.setattr(selection, "holdout_accuracy", lambda *args: next(scores))
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        model = AutoClustering(try_standardized=False).fit(X, partial)
    assert model.best_params_["method"] == chosen
    unlabeled = np.count_nonzero(model.labels_ == -1)
    messages = [str(w.message) for w in caught]
    if chosen == "poisson":
        assert unlabeled == 0 and not messages
    else:
        assert unlabeled > 0
        assert any(m.startswith("the selector's choice (graph {'k': 5}): ") and "keep the label -1" in m
                   for m in messages)


@parametrize_with_checks(
    [AutoClustering(n_splits=2)],
    expected_failed_checks=lambda estimator: {
        "check_classifiers_classes": "-1 marks an unlabeled sample, so it cannot be a class value"
    },
)
def test_selector_passes_scikit_learn_estimator_checks(estimator, check):
    with warnings.catch_warnings():
        warnings.simplefilter("ignore", UserWarning)  # the fallback's warning on single-label classes
        check(estimator)


# The selector keeps Poisson learning unless another candidate beats it by more than
# three standard errors of a held-out share; the standardised features only when they recover more
# than half a label per round more and the features are in different units (else they too need
# the three standard errors).
@pytest.mark.parametrize("graph, raw, standardised, held_out, units_apart, chosen", [
    (0.9, 0.6, 0.6, 10, True, "raw"),              # three labels of ten ahead: within the noise
    (1.0, 0.6, 0.6, 10, True, None),               # four ahead: the holdout decides
    (0.9, 0.6, 0.7, 10, True, "standardised"),     # one label ahead on the standardised features
    (0.6, 0.6, 0.65, 10, True, "raw"),             # half a label: not enough
    (1.0, 0.85, 0.85, 40, True, None),             # six of forty where both recover most: a real gap
    (0.55, 0.4, 0.4, 40, True, "raw"),             # six of forty where both guess: noise
    (0.93, 0.9, 0.9, 1000, True, None),            # a thousand held-out labels show a 3-point lead
    (0.91, 0.9, 0.9, 1000, True, "raw"),           # ... but not a 1-point one
    (0.6, 0.6, 0.7, 10, False, "raw"),             # spreads alike: one label is noise for the scaling too
    (0.6, 0.4, 1.0, 10, False, None),              # ... six are not, and the holdout decides
])
def test_selector_leans_to_poisson_learning(graph, raw, standardised, held_out, units_apart, chosen):
    from sorvane.model_selection import _favoured_poisson

    entries = [("graph", {}, None, None), ("poisson", {}, None, None), ("graph", {}, None, "scaler"),
               ("poisson", {}, None, "scaler")]
    got = _favoured_poisson(entries, [graph, raw, graph, standardised], held_out, units_apart)
    assert got == {"raw": 1, "standardised": 3, None: None}[chosen]


@pytest.mark.parametrize("spread, standardized", [(1.0, False), (1000.0, True)],
                         ids=["spreads-alike", "units-apart"])
def test_selector_leans_to_standardising_only_where_units_differ(spread, standardized, iris, monkeypatch):
    # the standardised Poisson candidate recovers three held-out labels of thirty more per round:
    # enough where the features are in different units, noise where their spreads are alike (iris)
    import sorvane.model_selection as selection

    X, _, partial = iris
    X = X * [1.0, 1.0, 1.0, spread]
    scores = {(method, scaler is not None): 0.5 for method in ("graph", "tree cut", "density")
              for scaler in (None, 1)}
    scores[("poisson", False)], scores[("poisson", True)] = 0.8, 0.9
    monkeypatch.setattr(selection, "holdout_accuracy",
                        lambda candidate, features, *args: scores[(_method_of(candidate),
                                                                   features.std(axis=0).max() < 1.01)])
    model = AutoClustering().fit(X, partial)
    assert model.best_params_["method"] == "poisson" and model.best_params_["standardized"] is standardized


def _method_of(candidate):
    return {GraphClustering: "graph", TreeCutClustering: "tree cut", DensityClustering: "density",
            PoissonClustering: "poisson"}[type(candidate)]


@pytest.mark.parametrize("spreads, apart", [  # standard deviations
    ([1.0, 4.0], False),           # iris-like: one kind of measure
    ([1.0, 11.0], True),           # an order of magnitude and more: different units
    ([0.0, 1.0, 5.0], False),      # a constant feature has no units to compare
    ([3.0], False),
])
def test_units_apart_compares_the_spreads_of_the_varying_features(spreads, apart):
    from sorvane.model_selection import _units_apart

    assert _units_apart(np.square(spreads)) is apart
