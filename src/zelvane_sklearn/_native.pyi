from typing import Any

from numpy.typing import NDArray

def cross_fit_f64(
    codes: NDArray[Any],
    target: NDArray[Any],
    folds: NDArray[Any],
    fold_count: int,
    smoothing: float,
    min_samples_leaf: int,
) -> NDArray[Any]: ...

cross_fit_f32 = cross_fit_f64

def category_sums_f64(codes: NDArray[Any], values: NDArray[Any], size: int) -> NDArray[Any]: ...
def blend_f64(
    counts: NDArray[Any],
    sums: NDArray[Any],
    priors: NDArray[Any],
    smoothing: float,
    min_samples_leaf: int,
) -> NDArray[Any]: ...

category_sums_f32 = category_sums_f64
blend_f32 = blend_f64
