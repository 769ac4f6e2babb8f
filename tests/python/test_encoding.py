"""Successful fitting and transforming: values to the bit, keys, layouts, results and the class surface."""

import gc
import hashlib
import math
import os
import pickle
import subprocess
import sys
import weakref

import numpy as np
import pytest
from hypothesis import given, settings
from hypothesis import strategies as st
from reference_model import (
    F32,
    F64,
    PanicException,
    assert_same_bits,
    random_problem,
    reference_mean,
    reference_transform,
)

import zelvane_encoders


@pytest.fixture(params=[F64, F32], ids=["f64", "f32"])
def width(request):
    return request.param


# ---------------------------------------------------------------------------
# Helpers


def encode_column(encoder, keys, dtype):
    return encoder.transform(np.array(keys, dtype).reshape(-1, 1))[:, 0]


def worked_example(dtype):
    data = np.array([[1.0], [1.0], [2.0], [3.0], [3.0], [3.0]], dtype)
    target = np.array([1.0, 1.0, 0.0, 0.0, 0.0, 1.0], dtype)
    return data, target


# ---------------------------------------------------------------------------
# The worked example and the smoothing edge cases

WORKED_CASES = [
    (F64, 1.0, 1, (0.8655292893150024, 0.5, 0.3532004870036863)),
    (F64, 1.0, 2, (0.75, 0.5, 0.37815690356166587)),
    (F64, 10.0, 1, (0.76248959373947, 0.5, 0.40836100044792034)),
    (F64, -1.0, 1, (0.6344707106849976, 0.5, 0.48013284632964703)),
    (F32, 1.0, 1, (0.8655293, 0.5, 0.3532005)),
    (F32, 10.0, 1, (0.76248956, 0.5, 0.40836102)),
]


@pytest.mark.parametrize(("case_width", "smoothing", "min_samples_leaf", "expected"), WORKED_CASES)
def test_worked_example(case_width, smoothing, min_samples_leaf, expected):
    data, target = worked_example(case_width.dtype)
    encoder = case_width.encoder.fit(data, target, smoothing, min_samples_leaf)
    expected = np.array(expected, case_width.dtype)
    assert_same_bits(encode_column(encoder, [1, 2, 3], case_width.dtype), expected)
    # The reference model must agree too, or the random comparisons below prove nothing.
    query = np.array([[1.0], [2.0], [3.0]], case_width.dtype)
    assert_same_bits(reference_transform(data, target, query, smoothing, min_samples_leaf)[:, 0], expected)


# Outcomes per category of the worked example (1: two rows, 2: one row, 3: three rows):
# "mu" the category's mean, "p" the target mean, "half" 0.5 * mu + 0.5 * p.
SMOOTHING_EDGES = [
    (0.0, 0, ("mu", "p", "mu")),
    (0.0, 1, ("mu", "p", "mu")),
    (0.0, 2, ("nan", "p", "mu")),
    (0.0, 3, ("p", "p", "nan")),
    (0.0, 5, ("p", "p", "p")),
    (-0.0, 1, ("p", "p", "p")),
    (math.inf, 0, ("half", "p", "half")),
    (math.inf, 2, ("half", "p", "half")),
    (math.inf, 9, ("half", "p", "half")),
    (-math.inf, 1, ("half", "p", "half")),
    (math.nan, 1, ("nan", "p", "nan")),
    (math.nan, 2, ("nan", "p", "nan")),
]


@pytest.mark.parametrize(("smoothing", "min_samples_leaf", "outcomes"), SMOOTHING_EDGES)
def test_smoothing_edge_cases(width, smoothing, min_samples_leaf, outcomes):
    t = width.dtype
    p = t(0.5)
    category_means = (t(1), None, t(1) / t(3))
    values = {
        "p": lambda mu: p,
        "mu": lambda mu: mu,
        "half": lambda mu: (t(0.5) * mu) + (p * t(0.5)),
        "nan": lambda mu: t(np.nan),
    }
    expected = np.array([values[name](mu) for name, mu in zip(outcomes, category_means)], t)
    data, target = worked_example(t)
    encoder = width.encoder.fit(data, target, smoothing, min_samples_leaf)
    assert_same_bits(encode_column(encoder, [1, 2, 3], t), expected)


@pytest.mark.parametrize(
    ("smoothing", "min_samples_leaf", "category", "category_mean"),
    [(1.0, 2, 1, 1.0), (-3.0, 2, 1, 1.0), (1e30, 3, 3, 1 / 3), (1e-30, 3, 3, 1 / 3), (0.25, 3, 3, 1 / 3)],
)
def test_category_with_exactly_min_samples_leaf_rows_weighs_both_means_equally(
    width, smoothing, min_samples_leaf, category, category_mean
):
    t = width.dtype
    mu = t(1) / t(3) if category == 3 else t(category_mean)
    encoder = width.encoder.fit(*worked_example(t), smoothing, min_samples_leaf)
    expected = (t(0.5) * mu) + (t(0.5) * t(0.5))
    assert_same_bits(encode_column(encoder, [category], t), np.array([expected], t))


@pytest.mark.parametrize(
    ("given_arguments", "equivalent_arguments"),
    [
        ({"smoothing": 2}, {"smoothing": 2.0}),
        ({"smoothing": np.float64(2.5)}, {"smoothing": 2.5}),
        ({"min_samples_leaf": True}, {"min_samples_leaf": 1}),
        ({"min_samples_leaf": np.int64(4)}, {"min_samples_leaf": 4}),
    ],
)
def test_smoothing_and_min_samples_leaf_accept_other_number_types(width, given_arguments, equivalent_arguments):
    data, target = random_problem(3, width.dtype, rows=200)
    given = width.encoder.fit(data, target, **given_arguments).transform(data)
    equivalent = width.encoder.fit(data, target, **equivalent_arguments).transform(data)
    assert_same_bits(given, equivalent)


@pytest.mark.parametrize("smoothing", [0.1, 1 / 3, 7.3])
def test_f32_uses_smoothing_rounded_to_float32(smoothing):
    data, target = random_problem(4, np.float32, rows=400, category_counts=(3, 11, 90))
    encoder = F32.encoder.fit(data, target, smoothing, 1)
    assert_same_bits(encoder.transform(data), reference_transform(data, target, data, np.float32(smoothing), 1))
    rounded_in_advance = F32.encoder.fit(data, target, float(np.float32(smoothing)), 1)
    assert_same_bits(encoder.transform(data), rounded_in_advance.transform(data))


# ---------------------------------------------------------------------------
# Category keys


def nan_payloads(width):
    if width.dtype is np.float64:
        patterns = [0x7FF8000000000000, 0xFFF8000000000000, 0x7FF0000000000001, 0x7FF8DEADBEEF0001]
    else:
        patterns = [0x7FC00000, 0xFFC00000, 0x7F800001, 0x7FC0BEEF]
    return np.array(patterns, width.bits).view(width.dtype)


def test_all_nans_are_one_category_kept_in_row_order(width):
    nans = nan_payloads(width)
    keys = np.array([nans[i % len(nans)] if i % 3 else 5.0 for i in range(30)], width.dtype)
    data = keys.reshape(-1, 1)
    # Magnitudes far apart make the mean depend on the order of the NaN rows' targets.
    target = np.array([(-1) ** i * 10.0 ** (i % 7) + i / 7 for i in range(30)], width.dtype)
    encoder = width.encoder.fit(data, target, 1.5, 3)

    encoded = encode_column(encoder, nans, width.dtype)
    assert_same_bits(encoded, np.full(len(nans), encoded[0]))
    assert not np.isnan(encoded[0])
    query = np.array([[np.nan], [5.0]], width.dtype)
    assert_same_bits(encoder.transform(query), reference_transform(data, target, query, 1.5, 3))

    one_payload = width.encoder.fit(np.where(np.isnan(data), width.dtype(np.nan), data), target, 1.5, 3)
    assert_same_bits(one_payload.transform(query), encoder.transform(query))


@pytest.mark.parametrize("first_zero", [0.0, -0.0], ids=["positive_first", "negative_first"])
def test_signed_zeros_are_one_category(width, first_zero):
    keys = [first_zero, -first_zero, 7.0, -first_zero, first_zero, 7.0, first_zero]
    target = np.array([0.25, 1.0, 3.0, 0.5, 2.0, 4.0, 8.0], width.dtype)
    encoder = width.encoder.fit(np.array(keys, width.dtype).reshape(-1, 1), target)
    only_positive = width.encoder.fit(np.array([abs(k) for k in keys], width.dtype).reshape(-1, 1), target)

    encoded = encode_column(encoder, [0.0, -0.0, 7.0], width.dtype)
    assert_same_bits(encoded[:1], encoded[1:2])
    assert_same_bits(encoded, encode_column(only_positive, [0.0, -0.0, 7.0], width.dtype))


def test_infinities_are_ordinary_categories(width):
    largest = np.finfo(width.dtype).max
    keys = [np.inf, -np.inf, largest, np.inf, -largest, -np.inf, largest, np.inf, np.nan, np.nan]
    data = np.array(keys, width.dtype).reshape(-1, 1)
    target = np.array([1.0, 2.0, 4.0, 8.0, 16.0, 32.0, 64.0, 0.5, 0.25, 0.125], width.dtype)
    encoder = width.encoder.fit(data, target, 2.0, 1)
    query = np.array([[np.inf], [-np.inf], [largest], [-largest], [np.nan]], width.dtype)
    encoded = encoder.transform(query)
    assert_same_bits(encoded, reference_transform(data, target, query, 2.0, 1))
    assert len(set(encoded[:, 0].tolist())) == 5


@pytest.mark.parametrize("nan_position", [0, 3, 6], ids=["first_row", "middle_row", "surplus_only"])
def test_nan_in_target_makes_every_encoding_nan(width, nan_position):
    data, target = worked_example(width.dtype)
    target = np.append(target, 1.0).astype(width.dtype)
    target[nan_position] = np.nan
    encoder = width.encoder.fit(data, target)
    assert np.isnan(encode_column(encoder, [1, 2, 3], width.dtype)).all()


# ---------------------------------------------------------------------------
# Shapes: target length against rows, empty matrices, column counts


def test_shorter_target_pairs_only_the_first_rows(width):
    data, target = worked_example(width.dtype)
    data = np.vstack([data, [[4.0], [1.0]]]).astype(width.dtype)
    encoder = width.encoder.fit(data, target, 1.0, 1)
    unpaired_rows_dropped = width.encoder.fit(*worked_example(width.dtype), 1.0, 1)
    assert_same_bits(
        encode_column(encoder, [1, 2, 3], width.dtype),
        encode_column(unpaired_rows_dropped, [1, 2, 3], width.dtype),
    )
    with pytest.raises(PanicException):
        encode_column(encoder, [4.0], width.dtype)


def test_surplus_target_entries_count_towards_the_target_mean(width):
    data, target = worked_example(width.dtype)
    longer = np.append(target, [1.0, 1.0]).astype(width.dtype)
    encoder = width.encoder.fit(data, longer, 1.0, 1)
    encoded = encode_column(encoder, [1, 2, 3], width.dtype)
    assert encoded[1] == width.dtype(0.625)
    query = np.array([[1.0], [2.0], [3.0]], width.dtype)
    assert_same_bits(encoded, reference_transform(data, longer, query, 1.0, 1)[:, 0])


@pytest.mark.parametrize(("fitted_columns", "query_columns"), [(0, 0), (3, 0), (3, 2), (3, 3)])
def test_zero_rows_fit_and_transform(width, fitted_columns, query_columns):
    encoder = width.encoder.fit(np.empty((0, fitted_columns), width.dtype), np.array([0.5, 2.0], width.dtype))
    result = encoder.transform(np.empty((0, query_columns), width.dtype))
    assert result.shape == (0, query_columns)
    assert result.dtype == width.dtype


@pytest.mark.parametrize("query_rows", [0, 1, 5])
def test_zero_columns_fit_and_transform(width, query_rows):
    encoder = width.encoder.fit(np.empty((4, 0), width.dtype), np.arange(4, dtype=width.dtype))
    result = encoder.transform(np.empty((query_rows, 0), width.dtype))
    assert result.shape == (query_rows, 0)
    assert result.dtype == width.dtype


def test_zero_columns_of_many_rows_fit_and_transform_without_a_pass_over_the_rows():
    # Regression test: copying an array with no columns once stepped through every row (row by
    # row, or tile by tile), so 2**50 empty rows held the interpreter lock for hours. Run apart, so
    # that a hang ends at the timeout.
    code = """
import numpy as np
from zelvane_encoders import TargetEncoder_f64
empty_rows = np.empty((2**50, 0))
encoder = TargetEncoder_f64.fit(empty_rows, np.ones(3))
print(encoder.transform(empty_rows).shape)
"""
    completed = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, timeout=30)
    assert (completed.returncode, completed.stdout) == (0, f"({2**50}, 0)\n"), completed.stderr


def test_fewer_columns_transform_and_more_columns_fail(width):
    data, target = random_problem(5, width.dtype, rows=120, category_counts=(3, 9, 30))
    encoder = width.encoder.fit(data, target)
    full = encoder.transform(data)
    for columns in (0, 1, 2):
        assert_same_bits(encoder.transform(np.ascontiguousarray(data[:, :columns])), full[:, :columns])
    with pytest.raises(PanicException):
        encoder.transform(np.hstack([data, data[:, :1]]))


# ---------------------------------------------------------------------------
# Memory layouts of the inputs


def with_gaps(matrix, row_step, col_step):
    """A view whose elements equal `matrix`, every other element of a wider block in the stepped axes."""
    rows, cols = matrix.shape
    block = np.full((rows * abs(row_step), cols * abs(col_step)), -123.0, matrix.dtype)
    view = block[::row_step, ::col_step]
    view[...] = matrix
    return view


# Each layout returns a view with the same elements as the matrix given, and the contiguity the
# result must have (None where the layout leaves it open).
LAYOUTS = {
    "c_order": (lambda m: np.ascontiguousarray(m), "C_CONTIGUOUS"),
    "fortran": (lambda m: np.asfortranarray(m), "F_CONTIGUOUS"),
    "transposed_with_gaps": (lambda m: with_gaps(m.T, 1, 2).T, "C_CONTIGUOUS"),
    "column_gaps": (lambda m: with_gaps(m, 1, 2), "C_CONTIGUOUS"),
    "row_gaps": (lambda m: with_gaps(m, 2, 1), "C_CONTIGUOUS"),
    "reversed_gaps": (lambda m: with_gaps(m, -2, -2), "C_CONTIGUOUS"),
    "reversed_rows": (lambda m: np.ascontiguousarray(m[::-1])[::-1], None),
    "reversed_columns": (lambda m: np.ascontiguousarray(m[:, ::-1])[:, ::-1], None),
    "reversed_both": (lambda m: np.ascontiguousarray(m[::-1, ::-1])[::-1, ::-1], None),
    "reversed_fortran": (lambda m: np.asfortranarray(m[::-1])[::-1], None),
    "read_only": (lambda m: read_only_copy(m), "C_CONTIGUOUS"),
}


def read_only_copy(matrix):
    copy = np.array(matrix, order="C")
    copy.flags.writeable = False
    return copy


# Matrices with an axis of length one have strides that mean nothing; they must still be read right.
QUERY_SHAPES = {"full": np.s_[:, :], "one_row": np.s_[3:4, :], "one_column": np.s_[:, 0:1]}


@pytest.fixture
def fitted(width):
    data, target = random_problem(6, width.dtype, rows=90, category_counts=(3, 8, 25, 70))
    return width.encoder.fit(data, target, 0.75, 2), data, target


@pytest.mark.parametrize("shape", QUERY_SHAPES)
@pytest.mark.parametrize("layout", LAYOUTS)
def test_transform_reads_any_layout(fitted, layout, shape):
    encoder, data, _ = fitted
    arrange, contiguity = LAYOUTS[layout]
    query = arrange(np.ascontiguousarray(data[::-1][QUERY_SHAPES[shape]]))
    untouched = query.copy()

    result = encoder.transform(query)

    assert_same_bits(result, encoder.transform(np.ascontiguousarray(query)))
    if contiguity is not None:
        assert result.flags[contiguity]
    assert_same_bits(query, untouched)


@pytest.mark.parametrize("layout", LAYOUTS)
def test_fit_reads_any_data_layout(fitted, width, layout):
    contiguous_fit, data, target = fitted
    arrange, _ = LAYOUTS[layout]
    laid_out = arrange(data)
    untouched_data, untouched_target = laid_out.copy(), target.copy()

    encoder = width.encoder.fit(laid_out, target, 0.75, 2)

    assert_same_bits(encoder.transform(data), contiguous_fit.transform(data))
    assert_same_bits(laid_out, untouched_data)
    assert_same_bits(target, untouched_target)


# Large enough that fit shares its copies of data and target with the pool's workers.
LARGE_LAYOUTS = {
    "c_order": lambda m: np.ascontiguousarray(m),
    "fortran": lambda m: np.asfortranarray(m),
    "column_gaps": lambda m: with_gaps(m, 1, 2),
    "reversed_both": lambda m: np.ascontiguousarray(m[::-1, ::-1])[::-1, ::-1],
    "byte_swapped": lambda m: m.astype(m.dtype.newbyteorder("S")),
}


@pytest.mark.parametrize("target_layout", ["native", "byte_swapped"])
@pytest.mark.parametrize("layout", LARGE_LAYOUTS)
def test_large_fit_encodes_as_fitting_each_column_alone(width, layout, target_layout):
    data, target = random_problem(21, width.dtype, rows=300_000, category_counts=(5, 1000, 300_000))
    # A column of fractions, grouped by hashing rather than by its codes.
    data = np.column_stack([data, data[:, 1] / 4])
    if target_layout == "byte_swapped":
        target = target.astype(target.dtype.newbyteorder("S"))

    encoded = width.encoder.fit(LARGE_LAYOUTS[layout](data), target).transform(data)

    for col in range(data.shape[1]):
        column = np.ascontiguousarray(data[:, col : col + 1])
        alone = width.encoder.fit(column, target)
        assert_same_bits(encoded[:, col : col + 1], alone.transform(column))


@pytest.mark.parametrize("step", [2, 3])
def test_fit_reads_a_strided_target(fitted, width, step):
    contiguous_fit, data, target = fitted
    wide = np.full(len(target) * abs(step), 1e6, width.dtype)
    strided = wide[::step]
    strided[...] = target
    strided.flags.writeable = False

    encoder = width.encoder.fit(data, strided, 0.75, 2)

    assert_same_bits(encoder.transform(data), contiguous_fit.transform(data))
    assert_same_bits(strided, target)


def test_reversed_target_is_paired_by_index_and_summed_in_memory_order(width):
    data, stored = random_problem(7, width.dtype, rows=300, category_counts=(2, 5, 40))
    reversed_view = stored[::-1]
    encoder = width.encoder.fit(data, reversed_view, 0.5, 1)
    expected = reference_transform(data, reversed_view, data, 0.5, 1, target_mean=reference_mean(stored))
    assert_same_bits(encoder.transform(data), expected)


# ---------------------------------------------------------------------------
# Result arrays


def test_result_is_read_only_and_owns_its_buffer(fitted):
    encoder, data, _ = fitted
    result = encoder.transform(data)
    with pytest.raises(ValueError, match="read-only"):
        result[0, 0] = 1.0
    assert not result.flags.writeable
    assert type(result.base).__name__ == "SliceBox"
    assert result.base is not data
    assert result.base is not encoder
    assert encoder.transform(data).base is not result.base

    copy = np.array(result)
    assert copy.flags.writeable
    copy[0, 0] = -1.0
    assert result[0, 0] != -1.0


def test_result_outlives_encoder_and_input(width):
    data, target = random_problem(8, width.dtype, rows=200)
    encoder = width.encoder.fit(data, target)
    result = encoder.transform(data.copy())
    expected = reference_transform(data, target, data)
    del encoder
    gc.collect()
    # Fresh allocations would reuse freed memory and show through a dangling buffer.
    for seed in range(3):
        random_problem(seed, width.dtype, rows=200)
    assert_same_bits(result, expected)


# ---------------------------------------------------------------------------
# Module and class surface


def test_module_exports():
    assert zelvane_encoders.__all__ == ["__doc__", "TargetEncoder_f64", "TargetEncoder_f32"]
    assert zelvane_encoders.__doc__ == ""


@pytest.mark.parametrize(("cls", "name"), [(F64.encoder, "TargetEncoder_f64"), (F32.encoder, "TargetEncoder_f32")])
def test_class_names(cls, name):
    assert cls.__module__ == "builtins"
    assert cls.__name__ == name
    assert cls.__qualname__ == name


def test_class_cannot_be_constructed_or_subclassed(width):
    with pytest.raises(TypeError, match="No constructor defined"):
        width.encoder()
    with pytest.raises(TypeError):
        type("Derived", (width.encoder,), {})


def test_encoder_is_immutable_unreferenceable_and_unpicklable(width):
    encoder = width.encoder.fit(*worked_example(width.dtype))
    with pytest.raises(AttributeError):
        encoder.smoothing = 3.0
    with pytest.raises(TypeError):
        weakref.ref(encoder)
    with pytest.raises(TypeError):
        pickle.dumps(encoder)


def test_fit_through_an_instance_leaves_it_unchanged(width):
    data, target = worked_example(width.dtype)
    encoder = width.encoder.fit(data, target, 1.0, 1)
    before = encoder.transform(data)

    refitted = encoder.fit(data, target[::-1].copy(), 10.0, 1)

    assert type(refitted) is width.encoder
    assert refitted is not encoder
    assert_same_bits(encoder.transform(data), before)
    assert not np.array_equal(refitted.transform(data), before)


FIT_CALL_FORMS = {
    "positional_two": lambda fit, d, t: fit(d, t),
    "positional_four": lambda fit, d, t: fit(d, t, 1.0, 2),
    "keywords": lambda fit, d, t: fit(min_samples_leaf=2, target=t, smoothing=1.0, data=d),
    "mixed": lambda fit, d, t: fit(d, target=t, min_samples_leaf=2),
}


@pytest.mark.parametrize("call_form", FIT_CALL_FORMS)
def test_fit_call_forms_agree(width, call_form):
    data, target = random_problem(9, width.dtype, rows=150)
    encoder = FIT_CALL_FORMS[call_form](width.encoder.fit, data, target)
    assert_same_bits(encoder.transform(data), reference_transform(data, target, data, 1.0, 2))
    assert_same_bits(encoder.transform(data=data), encoder.transform(data))


# ---------------------------------------------------------------------------
# Agreement with the reference model


@pytest.mark.parametrize("seed", [10, 11, 12])
@pytest.mark.parametrize(
    ("smoothing", "min_samples_leaf", "target_surplus"),
    [(1.0, 2, 0), (0.1, 1, 7), (25.0, 0, -150), (3.0, 9, 1)],
)
def test_matches_reference_on_random_data(width, seed, smoothing, min_samples_leaf, target_surplus):
    rows = 600
    data, target = random_problem(seed, width.dtype, rows=rows, target_length=rows + target_surplus)
    encoder = width.encoder.fit(data, target, smoothing, min_samples_leaf)
    # Only paired rows are sure to hold categories the encoder saw.
    query = data[np.random.default_rng(seed).permutation(min(rows, len(target)))]
    assert_same_bits(encoder.transform(query), reference_transform(data, target, query, smoothing, min_samples_leaf))


def test_matches_reference_on_more_rows_than_sort_in_one_piece(width):
    data, target = random_problem(13, width.dtype, rows=20000, category_counts=(3, 200))
    encoder = width.encoder.fit(data, target, 2.0, 5)
    assert_same_bits(encoder.transform(data), reference_transform(data, target, data, 2.0, 5))


KEY_POOL = [0.0, -0.0, 1.0, -1.5, 2.0**-20, math.inf, -math.inf, math.nan]


@st.composite
def small_problems(draw):
    chosen = draw(st.sampled_from([F64, F32]))
    rows = draw(st.integers(0, 20))
    cols = draw(st.integers(0, 3))
    keys = draw(st.lists(st.sampled_from(KEY_POOL), min_size=rows * cols, max_size=rows * cols))
    target = draw(st.lists(st.floats(width=32 if chosen is F32 else 64), min_size=1, max_size=rows + 4))
    smoothing = draw(st.sampled_from([1.0, 0.3, 0.0, -2.0, 40.0, math.inf]))
    min_samples_leaf = draw(st.integers(0, 12))
    data = np.array(keys, chosen.dtype).reshape(rows, cols)
    return chosen, data, np.array(target, chosen.dtype), smoothing, min_samples_leaf


@settings(max_examples=80, deadline=None)
@given(small_problems())
def test_matches_reference_on_generated_problems(problem):
    chosen, data, target, smoothing, min_samples_leaf = problem
    encoder = chosen.encoder.fit(data, target, smoothing, min_samples_leaf)
    query = data[: min(len(data), len(target))]
    assert_same_bits(encoder.transform(query), reference_transform(data, target, query, smoothing, min_samples_leaf))


# ---------------------------------------------------------------------------
# Results do not depend on the number of worker threads

POOL_RUN = """
import hashlib, sys
import numpy as np
import zelvane_encoders
folder = sys.argv[1]
for name, cls in (("f64", zelvane_encoders.TargetEncoder_f64), ("f32", zelvane_encoders.TargetEncoder_f32)):
    data = np.load(f"{folder}/{name}_data.npy")
    target = np.load(f"{folder}/{name}_target.npy")
    result = cls.fit(data, target, 0.5, 3).transform(data)
    print(name, hashlib.sha256(result.tobytes()).hexdigest())
"""


def test_results_identical_for_any_pool_size(tmp_path):
    expected = []
    for name, width in (("f64", F64), ("f32", F32)):
        # Few and many categories, nearly unique keys, and categories far above eight rows.
        data, target = random_problem(14, width.dtype, rows=20000, category_counts=(3, 40, 900, 5000, 15000, 2))
        np.save(tmp_path / f"{name}_data.npy", data)
        np.save(tmp_path / f"{name}_target.npy", target)
        result = width.encoder.fit(data, target, 0.5, 3).transform(data)
        expected.append(f"{name} {hashlib.sha256(result.tobytes()).hexdigest()}")

    for threads in ("1", "2", "3", "8"):
        environment = dict(os.environ, RAYON_NUM_THREADS=threads)
        run = subprocess.run(
            [sys.executable, "-W", "error", "-c", POOL_RUN, str(tmp_path)],
            env=environment,
            capture_output=True,
            text=True,
            timeout=120,
        )
        assert run.returncode == 0, run.stderr
        assert run.stdout.split("\n")[:2] == expected, f"RAYON_NUM_THREADS={threads}"
