"""The graph method's stages after the neighbour graph, on all cores: informative edges, propagation."""

from collections.abc import Callable, Sequence

import numpy as np
from numpy.typing import NDArray

from sorvane.algorithms.src.velmar.binaries.nearmesh import GraphWrapper

def informative_picks(
    samples: NDArray[np.float64],
    labeled: NDArray[np.float64],
    indptr: NDArray[np.int64],
    neighbours: NDArray[np.int64],
    weights: NDArray[np.float32],
    n_threads: int = 1,
    block_width: int | None = None,
    progress: Callable[[int, int], object] | None = None,
    vertices: NDArray[np.int64] | None = None,
) -> NDArray[np.uint8]: ...
def visiting_order(indptr: NDArray[np.int64], neighbours: NDArray[np.int64]) -> NDArray[np.int64]: ...
def informative_merge(
    picks: NDArray[np.uint8] | Sequence[NDArray[np.uint8]],
    indptr: NDArray[np.int64],
    neighbours: NDArray[np.int64],
    weights: NDArray[np.float32],
    k: int,
) -> tuple[GraphWrapper, GraphWrapper]: ...
def informative_edges(
    samples: NDArray[np.float64],
    labeled: NDArray[np.float64],
    indptr: NDArray[np.int64],
    neighbours: NDArray[np.int64],
    weights: NDArray[np.float32],
    k: int,
    n_threads: int = 1,
    block_width: int | None = None,
    progress: Callable[[int, int], object] | None = None,
) -> tuple[GraphWrapper, GraphWrapper]: ...
def propagate(
    connections: GraphWrapper,
    weights: GraphWrapper,
    initial_labels: NDArray[np.int32],
    max_iterations: int = 50000,
    tolerance: float = 0.001,
    progress: Callable[[int, int], object] | None = None,
    links: tuple[NDArray[np.int64], NDArray[np.int64], NDArray[np.float32]] | None = None,
) -> tuple[NDArray[np.int32], NDArray[np.float64], int]: ...
