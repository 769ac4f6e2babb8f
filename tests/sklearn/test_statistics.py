"""The private module's per-category sums and blend: together, the native fit's encodings bit for bit."""

from __future__ import annotations

import numpy as np
import pytest

from zelvane_encoders import TargetEncoder_f32, TargetEncoder_f64
from zelvane_sklearn import _native

FUNCTIONS = {
    np.float64: (_native.category_sums_f64, _native.blend_f64, TargetEncoder_f64),
    np.float32: (_native.category_sums_f32, _native.blend_f32, TargetEncoder_f32),
}


@pytest.mark.parametrize("dtype", [np.float64, np.float32])
@pytest.mark.parametrize(("rows", "categories"), [(1, 1), (7, 3), (5000, 40), (70_000, 3), (20_000, 15_000)])
@pytest.mark.parametrize(("smoothing", "min_samples_leaf"), [(1.0, 2), (0.25, 50)])
def test_sums_and_blend_give_the_native_fit(dtype, rows, categories, smoothing, min_samples_leaf):
    category_sums, blend, native = FUNCTIONS[dtype]
    rng = np.random.default_rng(rows)
    codes = rng.integers(0, categories, rows)
    target = (rng.normal(size=rows) * 100 + 7).astype(dtype)
    sums = category_sums(codes, target.reshape(-1, 1), categories)
    assert sums.shape == (categories, 1)
    counts = np.bincount(codes, minlength=categories)
    mean = native.fit(np.zeros((rows, 1), dtype=dtype), target).transform(np.zeros((1, 1), dtype=dtype))[0, 0]
    if rows == 1:
        mean = target[0]
    encoded = blend(counts, sums[:, 0], np.full(categories, mean, dtype=dtype), smoothing, min_samples_leaf)
    fitted = native.fit(
        codes.astype(dtype).reshape(-1, 1), target, smoothing=smoothing, min_samples_leaf=min_samples_leaf
    )
    seen = counts > 0
    expected = fitted.transform(np.flatnonzero(seen).astype(dtype).reshape(-1, 1))[:, 0]
    np.testing.assert_array_equal(encoded[seen, 0], expected)
    np.testing.assert_array_equal(encoded[~seen, 0], mean)  # no rows: the prior
    np.testing.assert_array_equal(sums[~seen, 0], 0)


def test_sums_of_several_columns_and_any_layout():
    codes = np.array([2, 0, 2, 1, 2, 0], dtype=np.int64)
    values = np.arange(12, dtype=np.float64).reshape(6, 2)
    expected = np.array([[12.0, 14.0], [6.0, 7.0], [12.0, 15.0], [0.0, 0.0]])
    layouts = [
        (codes, values),
        (codes.astype(">i8"), values.astype(">f8")),
        (np.repeat(codes, 2)[::2], np.asfortranarray(values)),
        (codes[::-1].copy()[::-1], values[::-1][::-1]),
    ]
    for layout_codes, layout_values in layouts:
        np.testing.assert_array_equal(_native.category_sums_f64(layout_codes, layout_values, 4), expected)


@pytest.mark.parametrize(
    ("call", "error", "message"),
    [
        (
            lambda: _native.category_sums_f64(np.array([0, 4]), np.ones((2, 1)), 4),
            ValueError,
            r"every code in \[0, size\)",
        ),
        (lambda: _native.category_sums_f64(np.array([0, -1]), np.ones((2, 1)), 4), ValueError, "every code"),
        (lambda: _native.category_sums_f64(np.array([0, 1]), np.ones((3, 1)), 4), ValueError, "one code per row"),
        (lambda: _native.category_sums_f64(np.array([0.0]), np.ones((1, 1)), 4), TypeError, "codes"),
        (lambda: _native.category_sums_f32(np.array([0]), np.ones((1, 1)), 4), TypeError, "values"),
        (lambda: _native.blend_f64(np.array([-1]), np.ones(1), np.ones(1), 1.0, 2), ValueError, "counts >= 0"),
        (lambda: _native.blend_f64(np.array([1]), np.ones(2), np.ones(1), 1.0, 2), ValueError, "one sum and one prior"),
        (lambda: _native.blend_f64(np.array([1]), np.ones(1), np.ones(1), 1.0, -2), OverflowError, "negative"),
    ],
)
def test_bad_arguments_are_refused(call, error, message):
    with pytest.raises(error, match=message):
        call()
