"""``predict`` on new samples: the fitted samples' k-d tree beside matrix products, and a peer.

Data: unit-normalised Gaussian mixtures (20 centres, noise of spread 1 per coordinate, as in
embeddings.py), a graph fit on --n samples (1% labeled), then --queries new samples of the same
mixture predicted three ways, in one process on all cores:

- "products": `predict` as it is (matrix products from 32 features on);
- "tree": `predict` with the k-d tree forced (the path below 32 features);
- "1-NN brute": scikit-learn's `KNeighborsClassifier(n_neighbors=1, algorithm="brute", n_jobs=-1)`
  fitted on the same samples and labels, the peer a user would reach for.

It prints seconds, the load average at the start (timings taken beside other work are not
comparable), and whether the three agree. Run by hand:

    .venv/bin/python benchmarks/predict.py --n 50000 --dims 16 32 64 384 --queries 2000
"""

import argparse
import os
import time
import warnings

import numpy as np


def mixture(rng, centres, n):
    X = centres[rng.integers(0, len(centres), n)] + rng.standard_normal((n, centres.shape[1]))
    return X / np.linalg.norm(X, axis=1, keepdims=True)


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    parser.add_argument("--n", type=int, default=50000)
    parser.add_argument("--dims", type=int, nargs="+", default=[16, 32, 64, 384])
    parser.add_argument("--queries", type=int, default=2000)
    args = parser.parse_args()

    from sklearn.neighbors import KNeighborsClassifier

    from sorvane import GraphClustering, _nearest

    warnings.simplefilter("ignore")  # samples the graph leaves unlabeled: the same for every path
    print(f"load average at the start: {os.getloadavg()[0]:.2f}")
    print(f"{'n x d':>12} {'queries':>8} {'products s':>11} {'tree s':>9} {'1-NN brute s':>13} {'tree/products':>14} {'agree':>6}")
    for d in args.dims:
        rng = np.random.default_rng(d)
        centres = rng.standard_normal((20, d))
        X = mixture(rng, centres, args.n)
        y = np.full(args.n, -1)
        y[: args.n // 100] = rng.integers(0, 20, args.n // 100)
        Q = mixture(rng, centres, args.queries)
        model = GraphClustering().fit(X, y)
        start = time.perf_counter()
        by_products = model.predict(Q)
        products = time.perf_counter() - start
        threshold = _nearest.PRODUCTS_FROM_FEATURES
        _nearest.PRODUCTS_FROM_FEATURES = 10**9  # the same fitted model, queried by its tree
        try:
            start = time.perf_counter()
            by_tree = model.predict(Q)
            tree = time.perf_counter() - start
        finally:
            _nearest.PRODUCTS_FROM_FEATURES = threshold
        peer = KNeighborsClassifier(n_neighbors=1, algorithm="brute", n_jobs=-1).fit(X, model.labels_)
        start = time.perf_counter()
        by_peer = peer.predict(Q)
        brute = time.perf_counter() - start
        agree = np.array_equal(by_products, by_tree) and np.array_equal(by_products, by_peer)
        print(f"{args.n:>7} x {d:<4} {args.queries:>8} {products:>11.2f} {tree:>9.2f} {brute:>13.2f} "
              f"{tree / products:>14.1f} {str(agree):>6}")


if __name__ == "__main__":
    main()
