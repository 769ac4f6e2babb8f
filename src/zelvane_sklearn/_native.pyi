from collections.abc import Sequence
from typing import Any, TypeAlias

from numpy.typing import NDArray

def fit_codes_f64(
    codes: Sequence[NDArray[Any]],
    category_counts: Sequence[int],
    targets: Sequence[NDArray[Any]],
    smoothing: float,
    min_samples_leaf: int,
) -> tuple[list[NDArray[Any]], list[float]]: ...
def cross_fit_codes_f64(
    codes: Sequence[NDArray[Any]],
    category_counts: Sequence[int],
    targets: Sequence[NDArray[Any]],
    folds: NDArray[Any],
    fold_count: int,
    smoothing: float,
    min_samples_leaf: int,
    out: NDArray[Any],
) -> tuple[list[NDArray[Any]], list[float]]: ...
def encode_codes_f64(codes: Sequence[NDArray[Any]], tables: Sequence[NDArray[Any]], out: NDArray[Any]) -> None: ...

fit_codes_f32 = fit_codes_f64
cross_fit_codes_f32 = cross_fit_codes_f64
encode_codes_f32 = encode_codes_f64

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

def shuffle(key: NDArray[Any], position: int, values: NDArray[Any]) -> int: ...
def scatter_shuffled(key: NDArray[Any], position: int, values: NDArray[Any]) -> int: ...
def whole_number_bounds(values: Sequence[NDArray[Any]]) -> list[tuple[int, int]]: ...
def offset_codes(
    values: Sequence[NDArray[Any]],
    leasts: Sequence[int],
    spans: Sequence[int],
    outside: int,
    codes: Sequence[NDArray[Any]],
) -> None: ...

# An Arrow chunk of strings: its layout ("string", "large_string" or "string_view"), length, offset, validity bitmap
# (None for none) and other buffers in Arrow's order.
ArrowChunk: TypeAlias = tuple[Any, ...]

def text_codes(
    columns: Sequence[Sequence[ArrowChunk]], missing: int, codes: Sequence[NDArray[Any]]
) -> list[list[str]]: ...
def text_lookups(
    columns: Sequence[Sequence[ArrowChunk]],
    categories: Sequence[Sequence[ArrowChunk]],
    positions: Sequence[NDArray[Any]],
    unknown: int,
    missing: int,
    codes: Sequence[NDArray[Any]],
) -> None: ...
def string_order(strings: Sequence[str] | NDArray[Any], order: NDArray[Any]) -> None: ...
def string_object_codes(
    columns: Sequence[NDArray[Any]], missing_values: Sequence[Any], missing: int, codes: Sequence[NDArray[Any]]
) -> list[list[str] | None]: ...
