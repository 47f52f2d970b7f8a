"""Exact and approximate k-nearest-neighbour search and the mutual neighbour graph, on all cores."""

from collections.abc import Callable
from typing import Literal

import numpy as np
from numpy.typing import NDArray

def kneighbors(
    X: NDArray[np.float64],
    k: int,
    algorithm: Literal["brute", "kd_tree"] = "brute",
    n_threads: int = 1,
    start: int = 0,
    stop: int | None = None,
    progress: Callable[[int, int], object] | None = None,
) -> tuple[NDArray[np.int64], NDArray[np.float32]]: ...
def approximate_kneighbors(
    X: NDArray[np.float64],
    k: int,
    n_threads: int = 1,
    random_state: int = 0,
    progress: Callable[[int, int], object] | None = None,
    list_size: int = 0,
) -> tuple[NDArray[np.int64], NDArray[np.float32]]: ...
def mutual_graph(
    indices: NDArray[np.int64], distances: NDArray[np.float32], n_threads: int = 1
) -> tuple[NDArray[np.int64], NDArray[np.int64], NDArray[np.float32]]: ...
