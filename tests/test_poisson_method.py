"""PoissonClustering end to end: Poisson learning from the data, its parameters, components
without a label, distributions. What every estimator shares (scikit-learn's checks among it) is in
test_conventions.py and test_validation.py."""

import warnings

import numpy as np
import pytest
from scipy.spatial.distance import cdist
from sklearn.datasets import make_moons
from sklearn.neighbors import KNeighborsTransformer

from sorvane import GraphClustering, PoissonClustering
from sorvane.algorithms.src.scale.binaries import neighbours as nb
from sorvane.algorithms.src.scale.binaries import poisson_stages as ps


def one_label_per_class(y, seed):
    rng = np.random.default_rng(seed)
    partial = np.full(y.shape, -1)
    for value in np.unique(y):
        partial[rng.choice(np.flatnonzero(y == value))] = value
    return partial


@pytest.mark.parametrize("bandwidth", ["row", "pair"])
def test_labels_are_the_kernels_on_the_data_with_the_callers_classes(bandwidth):
    X, y = make_moons(300, noise=0.08, random_state=1)
    partial = one_label_per_class(y, 0)
    names = np.array(["left", "right"], dtype=object)
    given = np.where(partial >= 0, names[np.maximum(partial, 0)], None)
    model = PoissonClustering(k=7, bandwidth=bandwidth).fit(X, given)
    indices, distances = nb.kneighbors(X, 7)
    labels, scores, distributions, _, n_iter = ps.poisson_learning(indices, distances, partial.astype(np.int64), 2,
                                                                   bandwidth=bandwidth)
    assert model.labels_.tolist() == names[labels].tolist()
    np.testing.assert_array_equal(model.scores_, scores)
    np.testing.assert_array_equal(model.label_distributions_, distributions)
    assert model.n_iter_ == n_iter and model.k_ == 7 and model.n_linked_ == 0
    assert set(model.stage_times_) == {"neighbour search", "poisson learning", "total"}


@pytest.mark.parametrize("counts, expected", [((1, 1), "cg"), ((10, 9), "cg"), ((10, 10), "jacobi"), ((30, 2), "jacobi")])
def test_auto_solver_solves_exactly_with_few_labels_and_stops_the_iteration_with_many(counts, expected):
    X, y = make_moons(300, noise=0.08, random_state=1)
    rng = np.random.default_rng(0)
    partial = np.full(y.shape, -1)
    for value, count in enumerate(counts):
        partial[rng.choice(np.flatnonzero(y == value), count, replace=False)] = value
    auto = PoissonClustering(k=7).fit(X, partial)
    chosen = PoissonClustering(k=7, solver=expected).fit(X, partial)
    assert auto.solver_ == chosen.solver_ == expected
    np.testing.assert_array_equal(auto.scores_, chosen.scores_)


def test_accurate_at_one_label_per_class_where_the_graph_method_is_not():
    X, y = make_moons(500, noise=0.1, random_state=0)
    poisson, graph = [], []
    for seed in range(5):
        partial = one_label_per_class(y, seed)
        hidden = partial == -1
        poisson.append(np.mean(PoissonClustering().fit(X, partial).labels_[hidden] == y[hidden]))
        graph.append(np.mean(GraphClustering().fit(X, partial).labels_[hidden] == y[hidden]))
    assert min(poisson) > 0.95 and np.mean(poisson) > np.mean(graph)


def test_a_component_without_a_label_takes_the_answer_of_the_nearest_labeled_component():
    rng = np.random.default_rng(3)
    centres = np.array([[0.0, 0.0], [10.0, 0.0], [10.0, 40.0], [30.0, 0.0]])
    X = np.repeat(centres, 20, axis=0) + rng.normal(scale=0.3, size=(80, 2))
    partial = np.full(80, -1)
    partial[[0, 5, 20]] = [0, 2, 1]  # group 0 holds two classes, group 1 one; groups 2 and 3 none
    model = PoissonClustering(k=5).fit(X, partial)
    assert model.n_linked_ == 40
    # group 2 lies nearest to group 1, group 3 nearest to group 1 too (20 units against 30)
    assert np.all(model.labels_[20:] == 1)
    linked = model.label_distributions_[40:]
    assert np.array_equal(linked, np.tile([0.0, 1.0, 0.0], (40, 1)))
    # group 0 is solved: a real distribution over the two classes labeled there, none for class 1
    rows = model.label_distributions_[:20]
    assert np.all(rows[:, 1] == 0) and np.all((rows[:, [0, 2]] > 0) & (rows[:, [0, 2]] < 1))
    np.testing.assert_allclose(model.label_distributions_.sum(axis=1), 1.0)
    assert np.all(model.labels_ >= 0)


def test_predict_proba_is_a_distribution_whose_argmax_is_the_label():
    X, y = make_moons(300, noise=0.15, random_state=2)
    model = PoissonClustering().fit(X, one_label_per_class(y, 1))
    proba = model.predict_proba(X)
    np.testing.assert_allclose(proba.sum(axis=1), 1.0)
    assert np.all(proba >= 0) and np.array_equal(model.classes_[proba.argmax(axis=1)], model.labels_)
    assert np.mean(proba.max(axis=1) < 0.99) > 0.5  # not one-hot


def test_the_same_labels_for_every_n_jobs():
    rng = np.random.default_rng(5)
    X = rng.normal(size=(6000, 4))
    y = np.full(6000, -1)
    y[rng.choice(6000, 12, replace=False)] = np.arange(12) % 3
    first = PoissonClustering(equation="both", n_jobs=1).fit(X, y)
    for n_jobs in (2, 3):
        other = PoissonClustering(equation="both", n_jobs=n_jobs).fit(X, y)
        np.testing.assert_array_equal(other.labels_, first.labels_)
        np.testing.assert_array_equal(other.label_distributions_, first.label_distributions_)


@pytest.mark.parametrize("proportions", ["labels", [1, 1, 1], [0.5, 0.25, 0.25]])
def test_class_proportions_weigh_the_solution(proportions):
    rng = np.random.default_rng(8)
    X = rng.normal(size=(400, 2))
    y = np.full(400, -1)
    y[:12] = [0] * 8 + [1, 1, 2, 2]
    model = PoissonClustering(class_proportions=proportions).fit(X, y)
    shares = np.array([8, 2, 2]) / 12
    p = shares if isinstance(proportions, str) else np.asarray(proportions, float)
    assert np.array_equal(model.labels_, np.argmax(model.scores_ * (p / shares), axis=1))


@pytest.mark.parametrize("params, message", [
    ({"class_proportions": "balanced"}, "class_proportions must be 'equal', 'labels'"),
    ({"class_proportions": [1, 2]}, r"one number per class \(3\)"),
    ({"class_proportions": [1, 0, 1]}, "finite and > 0"),
    ({"solver": "lsqr"}, "solver must be one of .auto., .cg., .jacobi."),
    ({"equation": "helmholtz"}, "equation must be one of 'poisson', 'laplace', 'both'"),
    ({"equation": "laplace", "solver": "jacobi"}, "conjugate gradients only: solver must be 'auto' or 'cg'"),
    ({"tolerance": -1}, "tolerance must be >= 0"),
    ({"k": 400}, "k=400 must be below the number of samples"),
    ({"algorithm": "ball_tree"}, "algorithm must be one of"),
    ({"metric": "cosine"}, "metric must be 'euclidean' or 'precomputed'"),
    ({"bandwidth": "wide"}, "bandwidth must be 'row' or 'pair'"),
])
def test_bad_parameters_are_named(params, message):
    X = np.random.default_rng(0).normal(size=(400, 2))
    y = np.full(400, -1)
    y[:3] = [0, 1, 2]
    with pytest.raises(ValueError, match=message):
        PoissonClustering(**params).fit(X, y)


def test_k_by_holdout_and_its_fallback_with_one_label_per_class():
    X, y = make_moons(300, noise=0.1, random_state=0)
    partial = np.full(300, -1)
    for value in (0, 1):
        partial[np.flatnonzero(y == value)[:6]] = value
    model = PoissonClustering(k="holdout").fit(X, partial)
    assert model.k_ in model.holdout_scores_ and set(model.holdout_scores_) == {5, 10, 15, 25, 40}
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        model = PoissonClustering(k="holdout").fit(X, one_label_per_class(y, 0))
    assert model.k_ == 10 and any("takes its default" in str(w.message) for w in caught)


def test_verbose_prints_the_stages(capsys):
    X, y = make_moons(200, noise=0.1, random_state=0)
    PoissonClustering(verbose=True).fit(X, one_label_per_class(y, 0))
    out = capsys.readouterr().out
    assert "[PoissonClustering] neighbour search:" in out and "[PoissonClustering] poisson learning:" in out


def test_approximate_neighbours_give_nearly_the_exact_labels():
    rng = np.random.default_rng(3)
    truth = rng.integers(0, 8, 4000)
    X = rng.normal(size=(8, 96))[truth] + rng.normal(size=(4000, 96))
    X /= np.linalg.norm(X, axis=1, keepdims=True)
    y = np.full(len(X), -1)
    labeled = rng.choice(len(X), 40, replace=False)
    y[labeled] = truth[labeled]
    exact = PoissonClustering().fit(X, y).labels_
    approximate = PoissonClustering(algorithm="approximate", random_state=1).fit(X, y).labels_
    assert np.mean(approximate == exact) >= 0.99
    again = PoissonClustering(algorithm="approximate", random_state=1, n_jobs=1).fit(X, y).labels_
    np.testing.assert_array_equal(again, approximate)


# ---- precomputed distances -------------------------------------------------------------------------------


def knn_graph(X, k):
    return KNeighborsTransformer(n_neighbors=k, mode="distance").fit_transform(X)


@pytest.mark.parametrize("seed", range(6))
def test_precomputed_distances_give_the_labels_of_the_features(seed):
    rng = np.random.default_rng(seed)
    dims, n, k = int(rng.choice([2, 5, 40])), int(rng.integers(80, 400)), int(rng.choice([5, 10]))
    X = rng.normal(size=(4, dims))[rng.integers(0, 4, n)] + rng.normal(size=(n, dims))  # blobs that touch
    y = np.full(n, -1)
    y[rng.choice(n, 8, replace=False)] = rng.integers(0, 3, 8)
    new = rng.normal(size=(15, dims)) * 2
    expected = PoissonClustering(k=k).fit(X, y)
    graph = knn_graph(X, k)
    larger = knn_graph(X, k + 7)  # its k nearest entries are the same graph
    for given in (graph, graph.tocoo(), graph.T.tocsc().T, larger, cdist(X, X)):
        with warnings.catch_warnings():
            warnings.simplefilter("error")  # every row holds k neighbours
            model = PoissonClustering(k=k, metric="precomputed").fit(given, y)
        np.testing.assert_array_equal(model.labels_, expected.labels_)
        np.testing.assert_allclose(model.scores_, expected.scores_, rtol=1e-6, atol=1e-9)
        assert model.n_features_in_ == n
    searched = KNeighborsTransformer(n_neighbors=k, mode="distance").fit(X)
    np.testing.assert_array_equal(model.predict(searched.transform(new)), expected.predict(new))
    np.testing.assert_array_equal(model.predict(cdist(new, X)), expected.predict(new))


def test_rows_of_fewer_than_k_neighbours_use_those_they_store():
    X, y = make_moons(200, noise=0.1, random_state=3)
    partial = one_label_per_class(y, 1)
    with pytest.warns(UserWarning, match="200 rows of the neighbour graph store fewer than k=10 other samples"):
        model = PoissonClustering(k=10, metric="precomputed").fit(knn_graph(X, 6), partial)
    np.testing.assert_array_equal(model.labels_, PoissonClustering(k=6).fit(X, partial).labels_)
    assert model.k_ == 10


def test_a_component_without_a_label_is_linked_through_the_distances_it_is_given():
    rng = np.random.default_rng(3)
    centres = np.array([[0.0, 0.0], [10.0, 0.0], [10.0, 40.0], [30.0, 0.0]])
    X = np.repeat(centres, 20, axis=0) + rng.normal(scale=0.3, size=(80, 2))
    partial = np.full(80, -1)
    partial[[0, 5, 20]] = [0, 2, 1]  # groups 2 and 3 without a label
    features = PoissonClustering(k=5).fit(X, partial)
    matrix = PoissonClustering(k=5, metric="precomputed").fit(cdist(X, X), partial)
    np.testing.assert_array_equal(matrix.labels_, features.labels_)
    np.testing.assert_array_equal(matrix.label_distributions_, features.label_distributions_)
    assert matrix.n_linked_ == 40
    # a graph of 5 neighbours holds no distance out of groups 2 and 3; one stored pair links group 3
    graph = knn_graph(X, 5).tolil()
    graph[75, 2] = np.linalg.norm(X[75] - X[2])
    with pytest.warns(UserWarning, match="20 of 80 samples keep the label -1"):
        model = PoissonClustering(k=5, metric="precomputed").fit(graph.tocsr(), partial)
    assert model.n_linked_ == 20 and np.all(model.labels_[60:] == model.labels_[2]) and np.all(model.labels_[40:60] == -1)
    np.testing.assert_array_equal(model.labels_[:40], features.labels_[:40])
