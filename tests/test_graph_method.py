"""The graph method end to end: mutual kNN graph, informative edges, components, linking, propagation."""

import os
import re
import tempfile
import warnings

import numpy as np
import pytest
from sklearn import datasets

from sorvane import GraphClustering
from sorvane.algorithms.src.scale.binaries import graph_stages
from sorvane.algorithms.src.velmar.binaries import nearmesh, velmar_bfs, velmar_connect, velmar_lp
from sorvane.input_data import AlgorithmInput


def graph_method(X, y, k):
    """The kernels chained as the graph method chains them; returns the labels and the components."""
    X = np.ascontiguousarray(X, dtype=np.float64)
    data = AlgorithmInput(X, y)
    connections, weights, knn_connections, knn_weights = nearmesh.mutual_knn(X, k)
    connections, weights = nearmesh.informative_edges(data, k, connections, weights)
    components, flags = velmar_bfs.find_connected_components(data, connections)
    try:
        velmar_connect.connect_unlabeled(knn_connections, knn_weights, components, flags, connections, weights)
    except SystemError as error:  # pieces without a path to a label keep -1
        assert str(error) == "NO PROGRESS :)"
    labels = np.asarray(y, dtype=np.int32).copy()
    velmar_lp.weighted_label_propagation(connections, weights, labels)
    return labels, components, connections


@pytest.fixture(scope="module")
def two_blobs():
    rng = np.random.default_rng(1)
    X = np.vstack([rng.normal(0.0, 1.0, (150, 2)), rng.normal((12.0, 0.0), 1.0, (150, 2))])
    truth = np.repeat([0, 1], 150)
    y = np.full(300, -1)
    for cls in (0, 1):
        y[rng.choice(np.flatnonzero(truth == cls), 3, replace=False)] = cls
    return X, y, truth


def test_two_separated_blobs_are_recovered(two_blobs):
    X, y, truth = two_blobs
    labels, components, connections = graph_method(X, y, k=8)
    # the pruned graph has pieces without a label: the linking is exercised
    assert sum(1 for _, labeled in components if not labeled) >= 2
    assert labels.tolist() == truth.tolist()
    # every added edge is stored in both directions
    lists = [set(a.tolist()) for a in connections.to_numpy_all()]
    assert all(i in lists[j] for i, neighbors in enumerate(lists) for j in neighbors)


def test_sample_order_does_not_change_the_labelling(two_blobs):
    X, y, truth = two_blobs
    order = np.random.default_rng(1).permutation(len(X))
    labels, _, _ = graph_method(X[order], y[order], k=8)
    assert labels.tolist() == truth[order].tolist()


# (n, features, k, labeled, algorithm): tie-free blobs; "brute" and "kd_tree" find the same graph.
CHAINS = [(400, 2, 8, 6, "auto"), (600, 3, 10, 30, "kd_tree"), (500, 12, 6, 50, "brute"), (300, 5, 3, 20, "auto"),
          (800, 2, 25, 8, "brute")]


@pytest.mark.parametrize("n, features, k, labeled, algorithm", CHAINS)
def test_estimator_gives_the_labels_of_the_kernels_chained_for_every_n_jobs(n, features, k, labeled, algorithm):
    rng = np.random.default_rng(n + features + k)
    for _ in range(2):
        centres = rng.normal(0.0, 6.0, (4, features))
        X = centres[rng.integers(0, 4, n)] + rng.normal(size=(n, features))
        y = np.full(n, -1)
        y[rng.choice(n, labeled, replace=False)] = rng.integers(0, 3, labeled)
        expected, _, _ = graph_method(X, y, k)
        for n_jobs in (1, 2, None):
            with warnings.catch_warnings():
                warnings.simplefilter("ignore", UserWarning)  # unreached samples
                estimator = GraphClustering(k=k, algorithm=algorithm, n_jobs=n_jobs).fit(X, y)
            np.testing.assert_array_equal(estimator.labels_, expected, err_msg=f"n_jobs={n_jobs}")
            votes = estimator.label_distributions_  # the propagation's votes
            assert votes.shape == (n, len(np.unique(y[y >= 0]))) and estimator.n_iter_ >= 1
            reached = expected != -1
            np.testing.assert_allclose(votes[reached].sum(axis=1), 1.0)
            assert not votes[~reached].any()


def test_a_fit_writes_no_file(tmp_path, monkeypatch, two_blobs):
    X, y, truth = two_blobs
    work, temporary = tmp_path / "work", tmp_path / "temporary"
    work.mkdir()
    temporary.mkdir()
    monkeypatch.chdir(work)
    monkeypatch.setattr(tempfile, "tempdir", str(temporary))
    monkeypatch.setenv("TMPDIR", str(temporary))
    assert GraphClustering(k=8).fit(X, y).labels_.tolist() == truth.tolist()
    assert os.listdir(work) == [] and os.listdir(temporary) == []


def _isolated_group():
    """A labeled blob and, far away, six unlabeled samples whose 3 nearest neighbours are all in
    their own group: the graph method cannot reach them."""
    rng = np.random.default_rng(3)
    X = np.vstack([rng.normal(size=(20, 2)), rng.normal(scale=0.1, size=(6, 2)) + 100.0])
    y = np.array(["a"] * 3 + [""] * 23, dtype=object)
    return X, y


def test_graph_leaves_unreachable_samples_at_minus_one():
    X, y = _isolated_group()
    with pytest.warns(UserWarning, match="6 of 26 samples keep the label -1: 6 have no nearest-neighbour path to a "
                      r"labeled sample \(a larger k links more of them\)$"):
        estimator = GraphClustering(k=3).fit(X, y)
    assert list(estimator.labels_[:20]) == ["a"] * 20
    assert list(estimator.labels_[20:]) == [-1] * 6
    # the nearest fitted sample of a point near the far group is unreached
    assert estimator.predict([[100.0, 100.0]])[0] == -1


def _star(d=10):
    """The origin, 2d samples on the axes at distances 1 to 1.19 (each one's nearest sample is the
    origin), and a labeled sample beyond the first of them."""
    axes = np.vstack([np.eye(d), -np.eye(d)]) * (1 + 0.01 * np.arange(2 * d))[:, None]
    X = np.vstack([np.zeros((1, d)), axes, 2.2 * np.eye(d)[:1]])
    y = np.full(X.shape[0], -1)
    y[-1] = 7
    return X, y


def widened_graph_method(X, y, k):
    """The kernels chained with the informative edges moved into lists wide enough for every link
    (the hub's included); returns the labels, the votes, whether the lists had to be widened and the
    number of samples the linked graph leaves without a path to a labeled sample."""
    X = np.ascontiguousarray(X, dtype=np.float64)
    data = AlgorithmInput(X, y)
    connections, weights, knn_connections, knn_weights = nearmesh.mutual_knn(X, k)
    connections, weights = nearmesh.informative_edges(data, k, connections, weights)
    components, flags = velmar_bfs.find_connected_components(data, connections)
    n = X.shape[0]
    hub = np.bincount(knn_connections[flags == 0].ravel(), minlength=n).max(initial=0)
    room = -(-(k + 1 + hub) // 3)
    wide_connections, wide_weights = nearmesh.GraphWrapper(n, 0, room, True), nearmesh.GraphWrapper(n, 1, room)
    for i in range(n):
        for value in connections.to_numpy(i).tolist():
            wide_connections.append(i, value)
        for value in weights.to_numpy(i).tolist():
            wide_weights.append(i, value)
    try:
        velmar_connect.connect_unlabeled(knn_connections, knn_weights, components, flags, wide_connections,
                                         wide_weights)
    except SystemError as error:
        assert str(error) == "NO PROGRESS :)"
    labels, votes, _ = graph_stages.propagate(wide_connections, wide_weights, np.asarray(y, dtype=np.int32))
    widened = any(wide_connections.to_numpy(i).shape[0] > 3 * k for i in range(n))
    _, linked = velmar_bfs.find_connected_components(data, wide_connections)
    return labels, votes, widened, int(np.count_nonzero(linked == 0))


@pytest.mark.parametrize("dims, k, labeled", [(40, 3, 4), (60, 2, 3), (30, 2, 12), (80, 3, 2)])
def test_graph_links_to_hubs_as_wide_enough_lists_would(dims, k, labeled):
    # Nearest-neighbour graphs of noise in many dimensions have hubs: vertices in the neighbour rows
    # of many unlabeled-component vertices, whose lists linking extends past the pair's room.
    rng = np.random.default_rng(dims + k)
    widened, unlinked = [], []
    for _ in range(5):
        n = int(rng.integers(150, 400))
        X = rng.standard_normal((n, dims))
        y = np.full(n, -1)
        y[rng.choice(n, labeled, replace=False)] = rng.integers(0, 3, labeled)
        expected, expected_votes, wide, expected_unlinked = widened_graph_method(X, y, k)
        widened.append(wide)
        unlinked.append(expected_unlinked)
        with warnings.catch_warnings(record=True) as caught:
            warnings.simplefilter("always", UserWarning)  # unreached samples
            estimator = GraphClustering(k=k, algorithm="brute").fit(X, y)
        np.testing.assert_array_equal(estimator.labels_, expected)
        np.testing.assert_array_equal(estimator.label_distributions_, expected_votes)
        told = re.search(r"(\d+) have no nearest-neighbour path", " ".join(str(w.message) for w in caught))
        assert (int(told.group(1)) if told else 0) == expected_unlinked
    assert any(widened) and any(unlinked)  # both paths met


@pytest.mark.parametrize("X, y", [
    _star(),
    # Copies: the graph joins the 3 positions, so the hub is gone, but the labels are the same.
    (np.array([1.0, 1, 1, 1, 2, 1, 2, 0, 1, 1]).reshape(-1, 1), np.array([-1, -1, 7, -1, -1, -1, -1, -1, -1, -1])),
], ids=["star", "copies"])
def test_graph_links_many_samples_to_one_hub(X, y):
    # Every unlabeled sample's 2 nearest neighbours include the origin, so linking appends more
    # edges to its list than the pruned graph has room for.
    np.testing.assert_array_equal(GraphClustering(k=2).fit(X, y).labels_, np.full(X.shape[0], 7))


# ---- duplicated samples -------------------------------------------------------------------------------


@pytest.fixture(scope="module")
def rounded_blobs():
    """3000 samples of three blobs rounded to whole numbers: 188 distinct positions, most samples
    with more copies than k."""
    X, y = datasets.make_blobs(3000, centers=3, cluster_std=1.5, random_state=1)
    partial = np.where(np.random.default_rng(0).random(3000) < 0.1, y, -1)
    return np.round(X), y, partial


@pytest.mark.parametrize("k", [None, 40, 100, "holdout"])
def test_graph_on_rounded_features_labels_every_sample(rounded_blobs, k):
    X, y, partial = rounded_blobs
    with warnings.catch_warnings():
        warnings.simplefilter("error")  # no sample left unreached
        model = GraphClustering(k=k).fit(X, partial)
    assert np.mean(model.labels_ == y) > 0.95
    np.testing.assert_allclose(model.label_distributions_.sum(axis=1), 1.0)
    given = partial >= 0
    np.testing.assert_array_equal(model.labels_[given], partial[given])


def test_graph_gives_copies_of_the_data_the_labels_of_the_data(two_blobs):
    X, y, _ = two_blobs
    once = GraphClustering(k=10).fit(X, y)
    twice = GraphClustering(k=10).fit(np.vstack([X, X[::-1]]), np.r_[y, np.full(len(y), -1)])
    np.testing.assert_array_equal(twice.labels_, np.r_[once.labels_, once.labels_[::-1]])
    np.testing.assert_array_equal(twice.label_distributions_[len(y):], once.label_distributions_[::-1])


@pytest.mark.parametrize("X, y, expected", [
    # A position takes the class most of its labeled copies have; each labeled copy keeps its own.
    ([[0.0], [0], [0], [0], [5], [6]], ["b", "a", "b", -1, "a", -1], ["b", "a", "b", "b", "a", "a"]),
    # A tie goes to the first class.
    ([[0.0], [0], [0], [9], [9]], ["b", "a", -1, -1, -1], ["b", "a", "a", "a", "a"]),
    # Every sample at one position.
    ([[1.0, 1.0]] * 5, [0, 1, 1, -1, -1], [0, 1, 1, 1, 1]),
], ids=["majority", "tie", "one-position"])
def test_graph_labels_copies_by_their_labeled_copies(X, y, expected):
    labels = GraphClustering(k=1).fit(np.array(X), np.array(y, dtype=object)).labels_
    assert labels.tolist() == expected


def _chain():
    """Ten samples on a line, only the last one labeled: propagation in index order reaches the
    first samples only in later sweeps."""
    return np.arange(10.0).reshape(-1, 1), np.array([-1] * 9 + [4])


@pytest.mark.parametrize(
    "params, cause",
    [
        ({"max_iterations": 0}, "9 of 10 samples keep the label -1: 9 are linked to a labeled sample but "
                                "max_iterations=0 runs no propagation sweep"),
        ({"tolerance": 5.0}, "8 of 10 samples keep the label -1: 8 are linked to a labeled sample but propagation "
                             "stopped at tolerance=5"),
        ({"max_iterations": 2}, "7 of 10 samples keep the label -1: 7 are linked to a labeled sample but propagation "
                                "stopped after max_iterations=2 sweeps"),
    ],
)
def test_graph_warning_names_what_stopped_propagation(params, cause):
    X, y = _chain()
    with pytest.warns(UserWarning, match=re.escape(cause)) as record:
        GraphClustering(k=2, **params).fit(X, y)
    assert "larger k" not in str(record[0].message)
    GraphClustering(k=2, max_iterations=10).fit(X, y)  # enough sweeps: no warning (errors on warnings)


def test_graph_tells_unreached_copies_in_samples():
    # Two far groups of 4 positions, each position twice; only the first group labeled.
    positions = np.vstack([np.arange(4.0)[:, None], 100 + np.arange(4.0)[:, None]])
    X = np.repeat(positions, 2, axis=0)
    y = np.full(16, -1)
    y[0] = 3
    with pytest.warns(UserWarning, match=r"^8 of 16 samples keep the label -1: they lie at 4 of the 8 distinct "
                      r"positions the graph joins, of which 4 have no nearest-neighbour path"):
        labels = GraphClustering(k=2).fit(X, y).labels_
    assert labels.tolist() == [3] * 8 + [-1] * 8
