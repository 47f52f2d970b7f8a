"""The tree-cut method without a distance matrix: spanning tree and labelling."""

from collections.abc import Callable
from typing import Literal, TypeVar

import numpy as np
from numpy.typing import NDArray

_Labels = TypeVar("_Labels", NDArray[np.int32], NDArray[np.int64])

def spanning_tree(
    X: NDArray[np.float64],
    metric: str | Callable[[int], NDArray[np.float64]] = "euclidean",
    n_threads: int = 1,
    progress: Callable[[int, int], object] | None = None,
    method: Literal["auto", "boruvka", "screened", "prim"] = "auto",
) -> tuple[NDArray[np.int64], NDArray[np.int64], NDArray[np.float64]]: ...
def label_tree(
    tail: NDArray[np.int64],
    head: NDArray[np.int64],
    weight: NDArray[np.float32],
    labels: _Labels,
    progress: Callable[[int, int], object] | None = None,
) -> _Labels: ...
