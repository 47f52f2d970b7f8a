"""Ctrl-C inside the long loops of the component search, the component linking, the tree-cut
searches and fill, the distance file and the k-d tree builds: each call below runs for many seconds, and SIGINT must
end it with KeyboardInterrupt within half a second.

The graphs are dense where that makes a loop long, and are read through a `to_numpy` that is a
built-in method (a list's `__getitem__`), so that no Python code runs during the call that could
deliver the signal in the kernel's place.
"""

import textwrap

import pytest

from interrupts import assert_interrupted

COMMON = """
import types
import numpy as np
from sorvane.algorithms.src.velmar.binaries import nearmesh, velmar_bfs, velmar_connect
from sorvane.algorithms.src.treleck.binaries import treleck_core

def complete_graph(n):
    row = np.arange(n, dtype=np.int64)
    return types.SimpleNamespace(to_numpy=([row] * n).__getitem__)
"""

CASES = {
    # every vertex's list holds all 40000 vertices: 1.6e9 neighbour reads
    "find_connected_components": (
        """
        n = 40000
        X = types.SimpleNamespace(n=n, labeled_indices=np.array([0], dtype=np.int64), labeled_count=1)
        graph = complete_graph(n)
        """,
        "velmar_bfs.find_connected_components(X, graph)",
    ),
    # singletons chained towards the labeled last vertex, against list order: one vertex per pass
    "connect_unlabeled": (
        """
        n = 10000
        components = [([v], 0) for v in range(n - 1)] + [([n - 1], 1)]
        flags = np.zeros(n, np.uint8)
        flags[-1] = 1
        knn = np.minimum(np.arange(1, n + 1), n - 1).reshape(-1, 1).astype(np.int64)
        knn_weights = np.ones((n, 1), np.float32)
        connections, weights = nearmesh.GraphWrapper(n, 0, 1, True), nearmesh.GraphWrapper(n, 1, 1)
        """,
        "velmar_connect.connect_unlabeled(knn, knn_weights, components, flags, connections, weights)",
    ),
    # every simple path from vertex 0 of a complete graph without a second label: 39! of them
    "find_all_paths_with_labels": (
        """
        graph = complete_graph(40)
        labels = np.array([0] + [-1] * 39, np.int8)
        """,
        "treleck_core.find_all_paths_with_labels(graph, labels, 0)",
    ),
    "explore_graph_recursive": (
        """
        graph = complete_graph(40)
        labels = np.array([0] + [-1] * 39, np.int8)
        """,
        "treleck_core.explore_graph_recursive(graph, labels, 0)",
    ),
    "make_labels": (
        """
        n = 50000
        graph = complete_graph(n)
        labels = np.zeros(n, np.int8)
        """,
        "treleck_core.make_labels(graph, 0, 1, set(), labels)",
    ),
    # a chain with a label on every fourth vertex: 25000 cuts, each after a search of the chain
    "clusterize": (
        """
        n = 100000
        weights_of_edges = np.random.default_rng(0).random(n)
        connections, weights = treleck_core.GraphWrapper(n, 0, 2), treleck_core.GraphWrapper(n, 1, 2)
        for i in range(n - 1):
            connections.append(i, i + 1)
            connections.append(i + 1, i)
            weights.append(i, weights_of_edges[i])
            weights.append(i + 1, weights_of_edges[i])
        labels = np.full(n, -1, np.int8)
        labels[::4] = np.arange(n // 4) % 2
        """,
        "treleck_core.clusterize(connections, weights, labels)",
    ),
    # 300000 blocks of one row
    "create_pairwise_distance_matrix": (
        """
        import os, tempfile
        from sorvane.input_data import AlgorithmInput
        y = np.full(300000, -1)
        y[0] = 0
        data = AlgorithmInput(np.zeros((300000, 1)), y)
        path = os.path.join(tempfile.mkdtemp(), "distances.dat")
        """,
        "nearmesh.create_pairwise_distance_matrix(data, path, 1)",
    ),
    # the k-d tree of 5M samples takes seconds to build before any search starts
    "density_stages k-d tree build": (
        """
        from sorvane.algorithms.src.scale.binaries import density_stages
        X = np.random.default_rng(0).random((5_000_000, 3))
        """,
        "density_stages.kth_distance(X, 5, X[:10], 'grouped_squares', 2.0, 'kd_tree', 1)",
    ),
    "neighbours k-d tree build": (
        """
        from sorvane.algorithms.src.scale.binaries import neighbours
        X = np.random.default_rng(0).random((5_000_000, 3))
        """,
        "neighbours.kneighbors(X, 5, 'kd_tree', 1, 0, 10)",
    ),
}


@pytest.mark.parametrize("kernel", CASES)
def test_ctrl_c_ends_a_long_call(kernel):
    setup, call = CASES[kernel]
    assert_interrupted(COMMON + textwrap.dedent(setup), call)


# Estimator calls whose library searches run threads of their own (SciPy's k-d tree query with
# workers): KeyboardInterrupt must not leave those threads writing, or the process dies with SIGSEGV.
ESTIMATOR_SETUP = """
import warnings
import numpy as np
from sorvane import AutoClustering, DensityClustering, k_distance
warnings.simplefilter("ignore")
rng = np.random.default_rng(0)
X = rng.normal(size=({n}, 8))
y = np.full({n}, -1)
y[:10] = np.arange(10) % 2
"""

# Sizes chosen so that every call runs for 6 s or more on two cores: the latest signal (1.4 s) must
# still find it running on a machine several times faster.
ESTIMATOR_CASES = {
    "AutoClustering": (100000, "", "AutoClustering().fit(X, y)"),
    "eps=holdout": (100000, "", "DensityClustering(eps='holdout').fit(X, y)"),
    "density, p=1": (300000, "", "DensityClustering(p=1).fit(X, y)"),
    "density, chebyshev": (300000, "", "DensityClustering(metric='chebyshev').fit(X, y)"),
    "k_distance through SciPy": (300000, "", "k_distance(X, 100, p=1)"),
    "predict, p=1": (20000, "model = DensityClustering(p=1, eps=2.0).fit(X, y)\nQ = rng.normal(size=(200000, 8))",
                     "model.predict(Q)"),
    "predict, 64 features": (20000, "model = DensityClustering(eps=8.0).fit(rng.normal(size=(20000, 64)), y)\n"
                             "Q = rng.normal(size=(100000, 64))", "model.predict(Q)"),
}


@pytest.mark.parametrize("delay", [0.2, 0.5, 0.9, 1.4])
@pytest.mark.parametrize("case", ESTIMATOR_CASES)
def test_ctrl_c_in_an_estimator_leaves_a_working_process(case, delay):
    n, setup, call = ESTIMATOR_CASES[case]
    assert_interrupted(ESTIMATOR_SETUP.format(n=n) + setup, call, delay=delay)
