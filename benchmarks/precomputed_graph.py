"""The methods that take a sparse neighbour graph of distances (metric="precomputed"): fit time from
the graph beside the fit from the features, and the labels' agreement, on blobs.

The graphs are scikit-learn's (KNeighborsTransformer for the Poisson method and the tree cut, a
radius graph of radius eps for the density method); their search time is printed apart, since a
user who brings a graph has paid for it already. One process, one fit each: the times are
indicative (the machine's load is printed with them).

Usage: .venv/bin/python benchmarks/precomputed_graph.py [--n 100000] [--dims 8] [--k 10]
"""

import argparse
import os
import sys
import time
import warnings

import numpy as np
from sklearn.datasets import make_blobs
from sklearn.neighbors import KNeighborsTransformer, radius_neighbors_graph

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, ROOT)  # the in-place build of this tree

from sorvane import DensityClustering, PoissonClustering, TreeCutClustering  # noqa: E402


def timed(call):
    start = time.perf_counter()
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        result = call()
    return result, time.perf_counter() - start, [str(w.message)[:90] for w in caught]


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--n", type=int, default=100000)
    parser.add_argument("--dims", type=int, default=8)
    parser.add_argument("--k", type=int, default=10)
    args = parser.parse_args()
    X, _ = make_blobs(args.n, n_features=args.dims, centers=10, cluster_std=2.0, random_state=0)
    rng = np.random.default_rng(0)
    y = np.full(args.n, -1)
    labeled = rng.choice(args.n, 200, replace=False)
    y[labeled] = rng.integers(0, 5, labeled.size)
    print(f"blobs {args.n} x {args.dims}, k={args.k}, load {os.getloadavg()[0]:.1f}")

    graph, seconds, _ = timed(lambda: KNeighborsTransformer(n_neighbors=args.k, mode="distance", n_jobs=-1)
                              .fit_transform(X))
    print(f"KNeighborsTransformer(n_neighbors={args.k}): {seconds:.2f} s")
    eps = DensityClustering().fit(X[:20000], y[:20000]).eps_  # a radius of the data's own scale
    radius, seconds, _ = timed(lambda: radius_neighbors_graph(X, eps, mode="distance", include_self=True, n_jobs=-1))
    print(f"radius_neighbors_graph(eps={eps:.3g}): {seconds:.2f} s, {radius.nnz / args.n:.1f} entries per row")

    rows = []
    for name, features, from_graph, given in [
        ("poisson", PoissonClustering(k=args.k), PoissonClustering(k=args.k, metric="precomputed"), graph),
        ("tree cut", TreeCutClustering(algorithm="scalable"), TreeCutClustering(metric="precomputed"), graph),
        ("density", DensityClustering(eps=eps), DensityClustering(eps=eps, metric="precomputed"), radius),
    ]:
        expected, feature_seconds, _ = timed(lambda: features.fit(X, y).labels_)
        labels, graph_seconds, told = timed(lambda: from_graph.fit(given, y).labels_)
        left = labels == -1
        agree = float(np.mean(labels[~left] == expected[~left])) if (~left).any() else float("nan")
        rows.append((name, feature_seconds, graph_seconds, agree, int(left.sum()), told))
    print(f"\n{'method':10} {'features s':>11} {'graph s':>9} {'ratio':>6} {'agree':>7} {'left -1':>8}")
    for name, feature_seconds, graph_seconds, agree, left, told in rows:
        print(f"{name:10} {feature_seconds:11.2f} {graph_seconds:9.2f} {graph_seconds / feature_seconds:6.2f} "
              f"{agree:7.4f} {left:8d}")
        for message in told:
            print(f"{'':10} warned: {message}...")
    print(f"(agree: share of equal labels among the samples the graph fit labeled; load {os.getloadavg()[0]:.1f})")


if __name__ == "__main__":
    main()
