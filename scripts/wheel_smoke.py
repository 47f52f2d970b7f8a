"""Smoke test of an installed sorvane: every compiled module imports from the installed package,
and each method completes a small labelling. Run from outside the repository:

    python scripts/wheel_smoke.py        (exits non-zero on any failure)
"""

import importlib
import pathlib
import sys
import warnings

import numpy as np

MODULES = {
    "velmar": ["nearmesh", "velmar_bfs", "velmar_connect", "velmar_lp"],
    "treleck": ["treleck_mst", "treleck_core"],
    "quorim": ["quorim_core", "quorim_postprocess"],
}


def main():
    warnings.simplefilter("error", RuntimeWarning)  # a module built for another Python warns
    import sorvane
    from sorvane import DensityClustering, GraphClustering, TreeCutClustering

    package = pathlib.Path(sorvane.__file__).parent
    for family, names in MODULES.items():
        for name in names:
            module = importlib.import_module(f"sorvane.algorithms.src.{family}.binaries.{name}")
            assert pathlib.Path(module.__file__).parent.parent == package / "algorithms" / "src" / family
    rng = np.random.default_rng(0)
    X = np.vstack([rng.normal(0, 0.3, (30, 2)), rng.normal(4, 0.3, (30, 2))])
    truth = np.repeat(["left", "right"], 30)
    y = np.full(60, -1, dtype=object)
    y[[0, 1, 30, 31]] = ["left", "left", "right", "right"]
    for estimator in (GraphClustering(k=5), TreeCutClustering(), DensityClustering(min_samples=3)):
        labels = estimator.fit(X, y).labels_
        assert (labels == truth).all(), (type(estimator).__name__, labels)
    print(f"smoke test passed: sorvane {sorvane.__version__} from {package} on Python "
          f"{sys.version_info.major}.{sys.version_info.minor}")


if __name__ == "__main__":
    main()
