"""What every estimator shares: data to labels, class values mapped back, verbose stages, predict,
scikit-learn's estimator checks and semi-supervised conventions (transduction_,
label_distributions_, predict_proba, score on labeled entries only, labels that mark unlabeled
samples, precomputed and sparse input)."""

import re
import warnings

import numpy as np
import pytest
import scipy.sparse
import scipy.spatial
from scipy.spatial.distance import cdist, pdist, squareform

from sklearn.utils.estimator_checks import parametrize_with_checks

from sorvane import DensityClustering, GraphClustering, PoissonClustering, TreeCutClustering
from sorvane._parallel import resolve_n_jobs
from estimator_cases import ESTIMATORS


@pytest.mark.parametrize("method", ESTIMATORS)
def test_fitted_attributes_agree_with_each_other(method, blobs):
    X, y, partial = blobs
    model = ESTIMATORS[method]().fit(X, partial)
    assert model.transduction_ is model.labels_
    distributions = model.label_distributions_
    assert distributions.shape == (90, 3)
    np.testing.assert_allclose(distributions.sum(axis=1), 1.0)
    np.testing.assert_array_equal(model.classes_[distributions.argmax(axis=1)], model.labels_)
    # given labels are certain
    given = partial >= 0
    np.testing.assert_array_equal(distributions[given, partial[given]], 1.0)
    new = np.array([[0.3, -0.2], [9.6, 0.4], [-0.5, 10.5]])
    probabilities = model.predict_proba(new)
    np.testing.assert_array_equal(model.classes_[probabilities.argmax(axis=1)], model.predict(new))


@pytest.mark.parametrize("method", ["tree", "density"])
def test_tree_cut_and_density_distributions_are_one_hot(method, blobs):
    X, _, partial = blobs
    distributions = ESTIMATORS[method]().fit(X, partial).label_distributions_
    assert set(np.unique(distributions)) <= {0.0, 1.0}


def test_unreached_samples_have_an_all_zero_distribution():
    rng = np.random.default_rng(3)
    X = np.vstack([rng.normal(size=(20, 2)), rng.normal(scale=0.1, size=(6, 2)) + 100.0])
    y = np.array(["a", "b", "a"] + [""] * 23, dtype=object)
    with pytest.warns(UserWarning, match="no nearest-neighbour path"):
        model = GraphClustering(k=3).fit(X, y)
    unreached = model.labels_ == -1
    assert unreached.sum() == 6
    np.testing.assert_array_equal(model.label_distributions_[unreached], 0.0)
    np.testing.assert_allclose(model.label_distributions_[~unreached].sum(axis=1), 1.0)
    np.testing.assert_array_equal(model.predict_proba([[100.0, 100.0]]), [[0.0, 0.0]])


@pytest.mark.parametrize("method", ESTIMATORS)
@pytest.mark.parametrize("row", [[1e155, 0.0], [1e300, 0.0], [-1e300, 1e300]], ids=["1e155", "1e300", "both"])
@pytest.mark.parametrize("call", ["predict", "predict_proba", "score"])
def test_a_row_whose_distances_overflow_is_a_clear_error(method, row, call):
    # The fitted samples' k-d tree finds no nearest sample at an infinite distance (it answered
    # with the index one past the last sample).
    X, y = [[0.0, 0.0], [1.0, 1.0], [5.0, 5.0], [6.0, 6.0]], [0, -1, 1, -1]
    estimator = ESTIMATORS[method]()
    model = estimator.set_params(**({"k": 2} if "k" in estimator.get_params() else {})).fit(X, y)
    arguments = ([row], [0]) if call == "score" else ([row],)
    with pytest.raises(ValueError, match=r"X\[0\] is too far from the fitted samples .* overflows"):
        getattr(model, call)(*arguments)


# ---- score ---------------------------------------------------------------------------------------------


@pytest.mark.parametrize("method", ESTIMATORS)
@pytest.mark.parametrize(
    "unlabeled, dtype",
    [(-1, np.int64), (np.nan, np.float64), (None, object), ("", object)],
    ids=["minus-one", "nan", "none", "empty"],
)
def test_score_counts_labeled_entries_only(method, unlabeled, dtype, blobs):
    X, y, partial = blobs
    model = ESTIMATORS[method]().fit(X, partial)
    truth = np.array([unlabeled] * 90, dtype=dtype)
    truth[::3] = y[::3]  # 30 labeled entries, all predicted right
    assert model.score(X, truth) == 1.0
    truth[0] = 2  # one of them wrong: 29 of 30
    assert model.score(X, truth) == pytest.approx(29 / 30)
    weights = np.ones(90)
    weights[0] = 29.0
    assert model.score(X, truth, sample_weight=weights) == pytest.approx(0.5)


def test_score_without_any_labeled_entry_is_an_error(blobs):
    X, _, partial = blobs
    model = TreeCutClustering().fit(X, partial)
    with pytest.raises(ValueError, match="no labeled sample to score on"):
        model.score(X, np.full(90, -1))


# ---- the forms y comes in -------------------------------------------------------------------------------


def _pandas_labels(kind, partial):
    pd = pytest.importorskip("pandas")
    if kind == "float-nan":
        return pd.Series(np.where(partial >= 0, partial, np.nan)), np.int64, [0, 1, 2]
    if kind == "nullable-int":
        return pd.Series(np.where(partial >= 0, partial + 10, 0)).astype("Int64").mask(partial < 0), np.int64, [10, 11, 12]
    if kind == "string-na":
        names = np.array(["a", "b", "c"])
        return pd.Series(names[partial]).astype("string").mask(partial < 0), None, ["a", "b", "c"]
    if kind == "categorical":
        names = np.array(["x", "y", "z"])
        return pd.Series(pd.Categorical(np.where(partial >= 0, names[partial], None))), None, ["x", "y", "z"]
    raise AssertionError(kind)


@pytest.mark.parametrize("kind", ["float-nan", "nullable-int", "string-na", "categorical"])
def test_pandas_missing_values_mean_unlabeled(kind, blobs):
    X, y, partial = blobs
    labels, kind_of_result, classes = _pandas_labels(kind, partial)
    model = GraphClustering(k=5).fit(X, labels)
    np.testing.assert_array_equal(model.classes_, classes)
    np.testing.assert_array_equal(model.labels_, np.asarray(classes)[y])
    if kind_of_result is not None:
        assert model.labels_.dtype == kind_of_result


def test_fractional_float_classes_are_refused(blobs):
    X, _, partial = blobs
    with pytest.raises(ValueError, match="Unknown label type: continuous.*whole numbers only"):
        TreeCutClustering().fit(X, np.where(partial >= 0, partial * 0.5, np.nan))


# ---- default k on tiny data ---------------------------------------------------------------------------------


def test_default_k_fits_tiny_data_and_an_explicit_k_is_kept():
    X = np.array([[0.0], [0.1], [0.2], [5.0], [5.1], [5.2]])
    y = [0, -1, -1, -1, -1, 1]
    model = GraphClustering().fit(X, y)  # k = 5, all the other samples
    assert set(model.labels_) <= {0, 1} and model.labels_[0] == 0 and model.labels_[5] == 1
    with pytest.raises(ValueError, match="k=6 must be below the number of samples"):
        GraphClustering(k=6).fit(X, y)
    with pytest.raises(ValueError, match="n_samples=1"):
        GraphClustering().fit([[0.0]], [0])


# ---- precomputed distances and sparse input ----------------------------------------------------------------


@pytest.mark.parametrize("seed", range(8))
def test_precomputed_tree_cut_gives_the_labels_of_the_features(seed):
    rng = np.random.default_rng(seed)
    n = int(rng.integers(20, 120))
    X = rng.normal(size=(n, 3)) + rng.integers(0, 3, size=(n, 1)) * 4.0
    y = np.full(n, -1)
    y[rng.choice(n, size=6, replace=False)] = rng.integers(0, 3, size=6)
    for metric in ("euclidean", "cityblock"):
        expected = TreeCutClustering(metric=metric).fit(X, y)
        D = squareform(pdist(X, metric=metric))
        model = TreeCutClustering(metric="precomputed").fit(D, y)
        np.testing.assert_array_equal(model.labels_, expected.labels_)
        new = rng.normal(size=(5, 3)) * 4.0
        np.testing.assert_array_equal(model.predict(cdist(new, X, metric=metric)), expected.predict(new))


def test_precomputed_tree_cut_joins_duplicates():
    X = np.array([[0.0], [0.0], [0.0], [3.0], [3.0]])
    model = TreeCutClustering(metric="precomputed").fit(squareform(pdist(X)), [0, -1, -1, -1, 1])
    np.testing.assert_array_equal(model.labels_, [0, 0, 0, 1, 1])


@pytest.mark.parametrize(
    "D, message",
    [
        (np.zeros((3, 4)), "square distance matrix"),
        (np.array([[0.0, -1.0], [-1.0, 0.0]]), "negative entries"),
        (np.array([[1.0, 1.0], [1.0, 0.0]]), "diagonal is not zero"),
        (np.array([[0.0, 1.0], [2.0, 0.0]]), "must be symmetric"),
    ],
    ids=["not-square", "negative", "diagonal", "asymmetric"],
)
@pytest.mark.parametrize("method", [TreeCutClustering, DensityClustering])
def test_precomputed_matrix_must_hold_distances(D, message, method):
    with pytest.raises(ValueError, match=message):
        method(metric="precomputed").fit(D, [0] + [-1] * (D.shape[0] - 1))


def test_precomputed_predict_needs_one_column_per_fitted_sample():
    D = squareform(pdist(np.arange(4.0).reshape(-1, 1)))
    model = TreeCutClustering(metric="precomputed").fit(D, [0, -1, -1, 1])
    with pytest.raises(ValueError, match="distances to the 4 fitted samples"):
        model.predict(np.zeros((2, 3)))


@pytest.mark.parametrize("method", ESTIMATORS)
def test_sparse_input_says_how_to_densify_and_what_it_costs(method):
    X = scipy.sparse.random(20000, 3000, density=0.001, format="csr", random_state=0)
    with pytest.raises(TypeError, match=r"sparse .*pass X.toarray\(\), which takes 0.447 GiB.*TruncatedSVD"):
        ESTIMATORS[method]().fit(X, np.zeros(20000))


def _knn_graph(change=None):
    from sklearn.neighbors import KNeighborsTransformer

    G = KNeighborsTransformer(n_neighbors=4, mode="distance").fit_transform(np.random.default_rng(0).normal(size=(30, 3)))
    if change is not None:
        G = G.tolil()
        change(G)
    return G.tocsr()


def _put(G, i, j, value):
    G[i, j] = value


def _without_own_entry(row):
    G = _knn_graph().tocoo()
    keep = (G.row != row) | (G.col != row)
    return scipy.sparse.csr_matrix((G.data[keep], (G.row[keep], G.col[keep])), shape=G.shape)


def _copies_in_place_of_self():
    from sklearn.neighbors import KNeighborsTransformer

    X = np.r_[np.zeros((10, 3)), np.random.default_rng(0).normal(size=(20, 3))]  # more copies than neighbours
    return KNeighborsTransformer(n_neighbors=4, mode="distance").fit_transform(X)


@pytest.mark.parametrize(
    "make, params, error, message",
    [
        (lambda: _knn_graph()[:, :29], {}, ValueError, "square neighbour graph"),
        (lambda: _knn_graph(lambda G: _put(G, 2, 5, np.nan)), {}, ValueError, "NaN or infinite"),
        (lambda: _knn_graph(lambda G: _put(G, 2, 5, -np.inf)), {}, ValueError, "NaN or infinite"),
        (lambda: _knn_graph(lambda G: _put(G, 2, 5, -1.0)), {}, ValueError, "negative entries"),
        (lambda: _without_own_entry(7), {}, ValueError, r"distance to itself .* 1 rows do not: 7$"),
        (_copies_in_place_of_self, {}, ValueError,
         r"5 rows do not: 5, 6, 7, 8, 9 \(rows that list copies of their sample .*G.setdiag\(0\)"),
        (_knn_graph, {"metric": "euclidean"}, TypeError, "neighbour graph of distances, give metric='precomputed'"),
        (_knn_graph, {"algorithm": "kd_tree"}, ValueError, "algorithm='kd_tree' .* not metric='precomputed'"),
    ],
    ids=["not-square", "nan", "inf", "negative", "no-self", "copies", "features", "kd-tree"],
)
@pytest.mark.parametrize("method", [PoissonClustering, DensityClustering])
def test_neighbour_graph_refusals(make, params, error, message, method, no_kernels):
    G = make()
    y = np.full(G.shape[0], -1)
    y[:2] = [0, 1]
    with pytest.raises(error, match=message):
        method(**{"metric": "precomputed", "k" if method is PoissonClustering else "min_samples": 3, **params}).fit(G, y)


@pytest.mark.parametrize(
    "query, message",
    [
        (lambda: scipy.sparse.csr_matrix((2, 29)), r"distances to the 30 fitted samples \(one column each\)"),
        (lambda: scipy.sparse.csr_matrix(([1.0], ([0], [3])), shape=(2, 30)), "row 1 stores none"),
        (lambda: scipy.sparse.csr_matrix(([-1.0], ([0], [3])), shape=(1, 30)), "negative entries"),
    ],
    ids=["columns", "empty-row", "negative"],
)
@pytest.mark.parametrize("method", [PoissonClustering, DensityClustering, TreeCutClustering])
def test_predict_from_a_sparse_graph_of_distances(query, message, method):
    G = _knn_graph()
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")  # the density method leaves -1 where the graph lacks centroid distances
        model = method(metric="precomputed").fit(G, [0, 1] + [-1] * 28)
    # the nearest stored entry of each row, the lowest sample on a tie
    new = scipy.sparse.csr_matrix(([0.5, 0.2, 0.3, 0.2], ([0, 0, 1, 1], [4, 9, 12, 6])), shape=(2, 30))
    np.testing.assert_array_equal(model.predict(new), model.labels_[[9, 6]])
    np.testing.assert_array_equal(model.predict_proba(new), model.label_distributions_[[9, 6]])
    with pytest.raises(ValueError, match=message):
        model.predict(query())


def test_the_graph_method_refuses_a_neighbour_graph_and_names_the_methods_that_take_one():
    with pytest.raises(TypeError, match="informative-edge stage .* PoissonClustering, TreeCutClustering and "
                                        "DensityClustering take one with metric='precomputed'"):
        GraphClustering(k=3).fit(_knn_graph(), [0, 1] + [-1] * 28)


def test_graph_distributions_are_the_normalised_propagation_votes():
    from sklearn import datasets

    X, y = datasets.load_iris(return_X_y=True)
    partial = np.full(150, -1)
    partial[::10] = y[::10]
    model = GraphClustering().fit(X, partial)
    distributions = model.label_distributions_
    np.testing.assert_allclose(distributions.sum(axis=1), 1.0)
    given = partial >= 0
    np.testing.assert_array_equal(distributions[given, partial[given]], 1.0)
    graded = (distributions > 0) & (distributions < 1)
    assert graded.any(axis=1).sum() >= 3  # where versicolor meets virginica the votes are split
    assert 1 <= model.n_iter_ <= 50000
    assert GraphClustering(max_iterations=1).fit(X, partial).n_iter_ == 1


# ---- from data to labels, and predict ---------------------------------------------------------------


@pytest.mark.parametrize("method", ESTIMATORS)
def test_recovers_blobs_and_predicts_new_points(method, blobs):
    X, y, partial = blobs
    estimator = ESTIMATORS[method]()
    labels = estimator.fit_predict(X, partial)
    np.testing.assert_array_equal(labels, y)
    np.testing.assert_array_equal(estimator.labels_, y)
    np.testing.assert_array_equal(estimator.classes_, [0, 1, 2])
    new = np.array([[0.3, -0.2], [9.6, 0.4], [-0.5, 10.5], [6.0, 0.5]])
    np.testing.assert_array_equal(estimator.predict(new), [0, 1, 2, 1])


@pytest.mark.parametrize("method", ESTIMATORS)
@pytest.mark.parametrize(
    "classes, unlabeled",
    [
        (np.array([42, 7, 1000]), -1),  # non-contiguous integers, not sorted
        (np.array(["setosa", "beta", "zeta"]), ""),
        (np.array(["setosa", "beta", "zeta"]), "-1"),
        (np.array([-5, 3, 2**40]), -1),  # negative and wide class values
        (np.array(["p", "q", "r"], dtype=object), None),
        # a -1-marked labelling cast to an unsigned type: -1 became 2**N - 1
        (np.array([42, 7, 200], dtype=np.uint8), 255),
        (np.array([3, 0, 9], dtype=np.uint64), 2**64 - 1),
    ],
    ids=["ints", "strings-empty", "strings-minus-one", "wide-ints", "object-none", "uint8", "uint64"],
)
def test_class_values_are_mapped_back(method, classes, unlabeled, blobs):
    X, y, partial = blobs
    given = np.array([classes[c] if c >= 0 else unlabeled for c in partial], dtype=classes.dtype)
    estimator = ESTIMATORS[method]().fit(X, given)
    np.testing.assert_array_equal(estimator.classes_, np.sort(classes))
    np.testing.assert_array_equal(estimator.labels_, classes[y])
    assert estimator.predict(X[:1])[0] == classes[y[0]]


def test_float_labels_with_nan_for_unlabeled(blobs):
    X, y, partial = blobs
    given = np.where(partial >= 0, partial * 2.0 + 3, np.nan)
    labels = DensityClustering(min_samples=4).fit(X, given).labels_
    assert labels.dtype.kind == "i"  # whole-number float classes come back as integers
    np.testing.assert_array_equal(labels, y * 2 + 3)


@pytest.mark.parametrize(
    "method, stages",
    [
        ("graph", ["mutual_knn", "informative_edges", "find_connected_components", "connect_unlabeled",
                   "weighted_label_propagation"]),
        ("tree", ["prim_mst", "clusterize"]),
        ("density", [f"kd tree ({resolve_n_jobs(None)} threads)", "auto eps",
                     f"clusters (kd_tree, {resolve_n_jobs(None)} threads)", "completion"]),
    ],
)
def test_verbose_prints_every_stage_with_its_time(method, stages, blobs, capsys):
    X, _, partial = blobs
    estimator = ESTIMATORS[method]().set_params(verbose=True).fit(X, partial)
    lines = capsys.readouterr().out.splitlines()
    assert [line.split("] ")[1].rsplit(":", 1)[0] for line in lines] == stages
    assert all(line.endswith(" s") and line.startswith(f"[{type(estimator).__name__}]") for line in lines)
    assert set(estimator.stage_times_) == {*stages, "total"}


@pytest.mark.parametrize("method", ESTIMATORS)
@pytest.mark.parametrize("scale", [1e-30, 1e30])
def test_scales_within_the_limits_give_the_same_labels(method, scale, blobs):
    X, y, partial = blobs
    np.testing.assert_array_equal(ESTIMATORS[method]().fit(X * scale, partial).labels_, y)


@pytest.mark.parametrize(
    "make",
    [*ESTIMATORS.values(), lambda: DensityClustering(min_samples=4, metric="canberra"),
     lambda: TreeCutClustering(algorithm="scalable"), lambda: GraphClustering(k=5, algorithm="brute")],
    ids=[*ESTIMATORS, "density, canberra", "tree, scalable", "graph, brute"],
)
@pytest.mark.parametrize("dtype", [np.float64, np.float32])
def test_a_read_only_memory_map_is_read_in_place(make, dtype, blobs, tmp_path):
    # Embeddings are often opened with np.load(mmap_mode="r"): a fit copied them whole.
    X, _, partial = blobs
    np.save(tmp_path / "X.npy", X.astype(dtype))
    mapped = np.load(tmp_path / "X.npy", mmap_mode="r")
    model = make().fit(mapped, partial)
    np.testing.assert_array_equal(model.labels_, make().fit(X.astype(dtype), partial).labels_)
    np.testing.assert_array_equal(model.predict(mapped[:20]), model.labels_[:20])
    if dtype == np.float64 or model._keeps_float32(mapped):
        assert np.shares_memory(model._fit_X, mapped)


def test_predict_checks_fitted_and_feature_count(blobs):
    X, _, partial = blobs
    from sklearn.exceptions import NotFittedError

    with pytest.raises(NotFittedError):
        GraphClustering().predict(X)
    estimator = GraphClustering(k=5).fit(X, partial)
    with pytest.raises(ValueError, match="features"):
        estimator.predict(np.zeros((2, 3)))



@pytest.mark.parametrize("method", ESTIMATORS)
def test_predict_builds_the_fitted_tree_once(method, blobs, monkeypatch):
    import pickle

    from sorvane import _nearest

    X, y, partial = blobs
    builds = []

    class CountingKDTree(_nearest.KDTree):
        def __init__(self, data, *args, **kwargs):
            builds.append(len(data))
            super().__init__(data, *args, **kwargs)

    monkeypatch.setattr(_nearest, "KDTree", CountingKDTree)
    estimator = ESTIMATORS[method]().fit(X, partial)
    first = estimator.predict(X[::7] + 0.05)
    np.testing.assert_array_equal(estimator.predict(X[::7] + 0.05), first)
    np.testing.assert_array_equal(estimator.predict(X), y)
    assert builds == [90]
    # A new fit starts a new tree.
    estimator.fit(X[:60], partial[:60])
    np.testing.assert_array_equal(estimator.predict(X[:60]), y[:60])
    assert builds == [90, 60]
    # A pickled copy keeps the tree it was given, and answers alike.
    monkeypatch.undo()
    estimator = ESTIMATORS[method]().fit(X, partial)
    np.testing.assert_array_equal(estimator.predict(X[::7] + 0.05), first)
    copy = pickle.loads(pickle.dumps(estimator))
    assert copy._nearest_fitted._tree is not None
    np.testing.assert_array_equal(copy.predict(X[::7] + 0.05), first)


@pytest.mark.parametrize(
    "n, d, scale, offset, dtype",
    [(700, 32, 1.0, 0.0, np.float64), (300, 200, 1e-4, 1e5, np.float64), (500, 48, 1e5, -1e7, np.float64),
     (400, 64, 1.0, 5.0, np.float32), (1, 40, 1.0, 0.0, np.float64), (2000, 33, 1e-140, 0.0, np.float64)],
)
def test_predict_by_matrix_products_finds_the_trees_nearest(n, d, scale, offset, dtype):
    # Rounding of |q|^2 + |x|^2 - 2 q.x grows with the rows' norms: far from the origin (offset) or
    # with tiny spreads, an undecided product picks the wrong row.
    from sorvane._nearest import nearest_by_products

    rng = np.random.default_rng(n + d)
    X = (rng.normal(size=(n, d)) * scale + offset).astype(dtype)
    Q = np.asarray(X[rng.integers(0, n, 300)], np.float64) + rng.normal(size=(300, d)) * scale * 0.2
    distances, nearest = nearest_by_products(X, Q)
    expected_distances, expected = scipy.spatial.KDTree(X).query(Q, k=2 if n > 1 else 1)
    if n > 1:
        unique = expected_distances[:, 1] > expected_distances[:, 0] * (1 + 1e-12)
        assert unique.mean() > 0.9
        np.testing.assert_array_equal(nearest[unique], expected[unique, 0])
        expected_distances = expected_distances[:, 0]
    else:
        np.testing.assert_array_equal(nearest, expected)
    np.testing.assert_allclose(distances, expected_distances, rtol=1e-12)


@pytest.mark.parametrize("seed", range(2))
def test_predict_by_matrix_products_on_many_random_inputs(seed):
    # Scales, offsets and query distances over many orders of magnitude; among them rows far from
    # tightly packed fitted samples, which once lost their only candidate to rounding.
    from sorvane._nearest import nearest_by_products

    rng = np.random.default_rng(seed)
    for _ in range(100):
        n, d, m = int(rng.integers(1, 3000)), int(rng.integers(32, 100)), int(rng.integers(1, 1500))
        X = rng.normal(size=(n, d)) * 10.0 ** rng.uniform(-5, 5) + rng.normal(size=d) * 10.0 ** rng.uniform(-3, 6)
        Q = X[rng.integers(0, n, m)] + rng.normal(size=(m, d)) * X.std() * rng.uniform(0.01, 1)
        expected_distances, expected = scipy.spatial.KDTree(X).query(Q, k=min(2, n))
        _, nearest = nearest_by_products(X, Q, 2)
        if n > 1:  # rows whose nearest is unique
            unique = expected_distances[:, 1] > expected_distances[:, 0] * (1 + 1e-12)
            expected, nearest = expected[unique, 0], nearest[unique]
        np.testing.assert_array_equal(nearest, expected)


def test_predict_in_many_features_agrees_with_the_tree_and_takes_the_first_of_equals(monkeypatch):
    from sorvane import _nearest

    rng = np.random.default_rng(3)
    centres = rng.normal(size=(4, 40)) * 3
    truth = np.repeat(np.arange(4), 50)
    X = centres[truth] + rng.normal(size=(200, 40))
    partial = np.where(np.arange(200) % 50 < 3, truth, -1)
    Q = centres[rng.integers(0, 4, 500)] + rng.normal(size=(500, 40)) * 1.5
    for make in ESTIMATORS.values():
        model = make().fit(X, partial)
        by_products = model.predict(Q)
        assert model._nearest_fitted._tree is None
        with monkeypatch.context() as patch:
            patch.setattr(_nearest, "PRODUCTS_FROM_FEATURES", 10**9)
            np.testing.assert_array_equal(model.predict(Q), by_products)
    # Copies of a row at two indices: the first one answers.
    doubled = np.vstack([X[1:], X[:1], X[:1]])
    distances, nearest = _nearest.nearest_by_products(doubled, X[:1])
    assert nearest.tolist() == [199] and distances.tolist() == [0.0]
    with pytest.raises(ValueError, match="too far from the fitted samples"):
        model.predict(np.full((1, 40), 1e200))


# ---- scikit-learn's estimator checks ----------------------------------------------------------------------


def _expected_failed_checks(estimator):
    # The one check that cannot apply (listed with its reason in docs/developer/index.md).
    return {"check_classifiers_classes": "-1 marks an unlabeled sample, so it cannot be a class value"}


@parametrize_with_checks(
    [GraphClustering(), PoissonClustering(), TreeCutClustering(), DensityClustering()],
    expected_failed_checks=_expected_failed_checks,
)
def test_scikit_learn_estimator_checks(estimator, check):
    check(estimator)


@pytest.mark.parametrize("method", ["graph", "tree", "density"])  # the estimators of the first releases
def test_pickles_naming_the_old_module_path_load(method, blobs, monkeypatch):
    # The first releases defined the estimators in sorvane.estimators and pickles name them there.
    import pickle

    import sorvane.estimators

    X, _, partial = blobs
    model = ESTIMATORS[method]().fit(X, partial)
    cls = type(model)
    assert getattr(sorvane.estimators, cls.__name__) is cls
    monkeypatch.setattr(cls, "__module__", "sorvane.estimators")
    stored = pickle.dumps(model)
    monkeypatch.undo()
    assert b"sorvane.estimators" in stored and cls.__module__.encode() not in stored
    copy = pickle.loads(stored)
    assert type(copy) is cls
    np.testing.assert_array_equal(copy.predict(X), model.predict(X))
