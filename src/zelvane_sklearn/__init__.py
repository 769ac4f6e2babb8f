"""Target encoding of categorical features as a scikit-learn estimator, on the zelvane_encoders core."""

from ._encoder import TargetEncoder

__all__ = ["TargetEncoder"]
