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
