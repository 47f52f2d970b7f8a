"""The density method on all cores: radius neighbourhoods, seeded expansion, centroid completion."""

from collections.abc import Callable
from typing import Literal

import numpy as np
from numpy.typing import NDArray

_Reduction = Literal["grouped_squares", "squares", "absolute", "maximum", "powers"]
_Algorithm = Literal["kd_tree", "brute"]
_Progress = Callable[[int, int], object] | None

class _KdTree:
    """A k-d tree over one array, from kd_tree (opaque)."""

def kd_tree(
    data: NDArray[np.float64], reduction: _Reduction, n_threads: int = 1, progress: _Progress = None
) -> _KdTree: ...

def radius_neighbours(
    data: NDArray[np.float64],
    eps: float,
    reduction: _Reduction,
    power: float,
    algorithm: _Algorithm,
    n_threads: int = 1,
    progress: _Progress = None,
) -> tuple[NDArray[np.int64], NDArray[np.int64]]: ...
def cluster(
    data: NDArray[np.float64],
    eps: float,
    min_samples: int,
    labels: NDArray[np.int32],
    reduction: _Reduction,
    power: float,
    algorithm: _Algorithm,
    n_threads: int = 1,
    progress: _Progress = None,
    tree: _KdTree | None = None,
) -> NDArray[np.int32]: ...
def expand(
    offsets: NDArray[np.int64],
    neighbours: NDArray[np.int64],
    min_samples: int,
    labels: NDArray[np.int32],
    progress: _Progress = None,
) -> NDArray[np.int32]: ...
def complete(
    points: NDArray[np.float64],
    clusters: NDArray[np.int32],
    distance: Literal["euclidean", "manhattan", "chebyshev", "minkowski"],
    power: float,
    threshold: int,
    n_threads: int = 1,
    progress: _Progress = None,
) -> NDArray[np.int32]: ...
def kth_distance(
    data: NDArray[np.float64],
    k: int,
    queries: NDArray[np.float64],
    reduction: _Reduction,
    power: float,
    algorithm: _Algorithm,
    n_threads: int = 1,
    progress: _Progress = None,
    tree: _KdTree | None = None,
) -> NDArray[np.float64]: ...
def kth_distance_of_rows(
    data: NDArray[np.float64],
    k: int,
    rows: NDArray[np.int64],
    reduction: _Reduction,
    power: float,
    n_threads: int = 1,
    progress: _Progress = None,
) -> NDArray[np.float64]: ...
