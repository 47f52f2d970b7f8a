"""Poisson learning on the k-nearest-neighbour graph, on all cores: weights and the solve."""

from collections.abc import Callable
from typing import Literal

import numpy as np
from numpy.typing import NDArray

def weight_graph(
    indices: NDArray[np.int64],
    distances: NDArray[np.float32],
    n_threads: int = 1,
    progress: Callable[[int, int], object] | None = None,
    bandwidth: Literal["row", "pair"] = "row",
) -> tuple[NDArray[np.int64], NDArray[np.int64], NDArray[np.float64], NDArray[np.float64]]: ...
def poisson_learning(
    indices: NDArray[np.int64],
    distances: NDArray[np.float32],
    labels: NDArray[np.int64],
    n_classes: int,
    proportions: NDArray[np.float64] | None = None,
    solver: Literal["cg", "jacobi"] = "cg",
    tolerance: float | None = None,
    max_iterations: int = 100000,
    n_threads: int = 1,
    progress: Callable[[int, int], object] | None = None,
    equation: Literal["poisson", "laplace", "both"] = "poisson",
    bandwidth: Literal["row", "pair"] = "row",
) -> tuple[NDArray[np.int64], NDArray[np.float64], NDArray[np.float64], NDArray[np.int64], int]: ...
