from typing import SupportsFloat, SupportsIndex, final

import numpy as np
from numpy.typing import NDArray

__all__ = ["__doc__", "TargetEncoder_f64", "TargetEncoder_f32"]

@final
class TargetEncoder_f64:
    """A fitted, immutable target encoder for float64 category codes. Create one with `fit`."""

    @staticmethod
    def fit(
        data: NDArray[np.float64],
        target: NDArray[np.float64],
        smoothing: SupportsFloat | SupportsIndex = 1.0,
        min_samples_leaf: SupportsIndex = 2,
    ) -> TargetEncoder_f64:
        """Fits an encoder on `data`, a 2-D array with one column per feature, and the 1-D `target`."""

    def transform(self, data: NDArray[np.float64]) -> NDArray[np.float64]:
        """Returns a new read-only array of the shape of `data`, each code replaced by its column's encoding."""

@final
class TargetEncoder_f32:
    """A fitted, immutable target encoder for float32 category codes. Create one with `fit`."""

    @staticmethod
    def fit(
        data: NDArray[np.float32],
        target: NDArray[np.float32],
        smoothing: SupportsFloat | SupportsIndex = 1.0,
        min_samples_leaf: SupportsIndex = 2,
    ) -> TargetEncoder_f32:
        """Fits an encoder on `data`, a 2-D array with one column per feature, and the 1-D `target`."""

    def transform(self, data: NDArray[np.float32]) -> NDArray[np.float32]:
        """Returns a new read-only array of the shape of `data`, each code replaced by its column's encoding."""
