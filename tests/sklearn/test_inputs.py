"""Every input kind times every policy, against codes assigned value by value in Python."""

from __future__ import annotations

import math
from typing import Any

import numpy as np
import pandas as pd
import polars as pl
import pytest

from zelvane_encoders import TargetEncoder_f32, TargetEncoder_f64
from zelvane_sklearn import TargetEncoder, _native
from zelvane_sklearn._columns import factorize, lookup, split_columns

MISSING = object()

# Training and later values of one column, per input kind: repeated categories,
# a category seen once, missing values, and at transform an unseen category.
TRAIN = {
    "int": [3, 1, 3, 7, 1, 3, 1, 5],
    "float": [0.5, -0.0, 0.5, 0.0, np.nan, 0.5, 2.5, np.nan],
    "str": ["b", "a", "b", "c", "a", "b", "a", "d"],
    "object": ["b", None, "b", 1, np.nan, "b", 1, pd.NA],
    "bool": [True, False, True, True, False, False, True, True],
}
LATER = {
    "int": [1, 9, 3, 5],
    "float": [0.0, 9.5, np.nan, -0.0],
    "str": ["a", "z", "d", "b"],
    "object": [1, "z", None, pd.NaT],
    "bool": [False, True, True, False],
}
TARGET = np.array([1.0, 0.0, 0.5, 1.0, 0.25, 0.0, 1.0, 0.75])


def as_numpy(kind: str, values: list[Any]) -> Any:
    dtypes = {"int": np.int64, "float": np.float64, "str": np.str_, "object": object, "bool": np.bool_}
    return np.array(values, dtype=dtypes[kind]).reshape(-1, 1)


def as_unsigned(kind: str, values: list[Any]) -> Any:
    return np.array(values, dtype=np.uint16).reshape(-1, 1)


def as_pandas(kind: str, values: list[Any]) -> Any:
    dtypes = {"int": "int64", "float": "float64", "str": "object", "object": "object", "bool": "bool"}
    return pd.DataFrame({"f": pd.Series(values, dtype=dtypes[kind])})


def as_pandas_extension(kind: str, values: list[Any]) -> Any:
    dtypes = {"int": "Int64", "float": "Float64", "str": "string", "bool": "boolean"}
    return pd.DataFrame({"f": pd.array([None if _is_missing(v) else v for v in values], dtype=dtypes[kind])})


def as_pandas_arrow_strings(kind: str, values: list[Any]) -> Any:
    pytest.importorskip("pyarrow")
    return pd.DataFrame({"f": pd.array(values, dtype="string[pyarrow]")})


def as_pandas_arrow_nan_strings(kind: str, values: list[Any]) -> Any:
    """Strings held by Arrow whose missing value is NaN (pandas' str dtype)."""
    pytest.importorskip("pyarrow")
    return pd.DataFrame({"f": pd.array(values, dtype=pd.StringDtype("pyarrow", na_value=np.nan))})


def as_pandas_category(kind: str, values: list[Any]) -> Any:
    return pd.DataFrame({"f": pd.Categorical([None if _is_missing(v) else v for v in values])})


def as_polars(kind: str, values: list[Any]) -> Any:
    dtypes = {"int": pl.Int32, "float": pl.Float64, "str": pl.String, "bool": pl.Boolean}
    return pl.DataFrame({"f": pl.Series([None if _is_missing(v) else v for v in values], dtype=dtypes[kind])})


def as_polars_categorical(kind: str, values: list[Any]) -> Any:
    return as_polars(kind, values).with_columns(pl.col("f").cast(pl.Categorical))


def as_polars_enum(kind: str, values: list[Any]) -> Any:
    every = sorted({v for v in TRAIN[kind] + LATER[kind] if isinstance(v, str)} | {"unused"})
    return as_polars(kind, values).with_columns(pl.col("f").cast(pl.Enum(every)))


INPUTS = [
    (as_numpy, ["int", "float", "str", "object", "bool"]),
    (as_unsigned, ["int"]),
    (as_pandas, ["int", "float", "str", "object", "bool"]),
    (as_pandas_extension, ["int", "float", "str", "bool"]),
    (as_pandas_arrow_strings, ["str"]),
    (as_pandas_arrow_nan_strings, ["str"]),
    (as_pandas_category, ["int", "float", "str"]),
    (as_polars, ["int", "float", "str", "bool"]),
    (as_polars_categorical, ["str"]),
    (as_polars_enum, ["str"]),
]
CASES = [pytest.param(make, kind, id=f"{make.__name__}-{kind}") for make, kinds in INPUTS for kind in kinds]
POLICIES = ["value", "return_nan"]


def _is_missing(value: Any) -> bool:
    return value is None or value is pd.NA or value is pd.NaT or (isinstance(value, float) and math.isnan(value))


def canonical(value: Any) -> Any:
    if _is_missing(value):
        return MISSING
    return value + 0 if isinstance(value, (int, float)) and not isinstance(value, bool) else value


def reference(kind: str, unknown: str, missing: str, dtype: Any) -> list[Any]:
    """Expected transform of LATER: codes numbered in first-seen order, fitted natively."""
    codes: dict[Any, int] = {}
    train = [codes.setdefault(canonical(v), len(codes)) for v in TRAIN[kind]]
    native_class = TargetEncoder_f32 if dtype == np.float32 else TargetEncoder_f64
    native = native_class.fit(
        np.array(train, dtype=dtype).reshape(-1, 1), TARGET.astype(dtype), smoothing=1.0, min_samples_leaf=2
    )
    target_mean = native_class.fit(
        np.arange(len(TARGET), dtype=dtype).reshape(-1, 1), TARGET.astype(dtype), smoothing=1.0, min_samples_leaf=2
    ).transform(np.zeros((1, 1), dtype=dtype))[0, 0]
    expected = []
    for value in LATER[kind]:
        key = canonical(value)
        if key is MISSING and missing == "return_nan":
            expected.append(np.nan)
        elif key in codes:
            expected.append(native.transform(np.array([[codes[key]]], dtype=dtype))[0, 0])
        else:
            expected.append(target_mean if unknown == "value" else np.nan)
    return expected


@pytest.mark.parametrize("dtype", [np.float64, np.float32])
@pytest.mark.parametrize("missing", POLICIES)
@pytest.mark.parametrize("unknown", POLICIES)
@pytest.mark.parametrize(("make", "kind"), CASES)
@pytest.mark.parametrize("repeats", [1, 40], ids=["few rows", "many rows"])  # a few rows may take another path
def test_transform_matches_native_fit_of_python_codes(make, kind, unknown, missing, dtype, repeats):
    encoder = TargetEncoder(cv=None, handle_unknown=unknown, handle_missing=missing, dtype=dtype)
    encoder.fit(make(kind, TRAIN[kind]), TARGET)
    encoded = encoder.transform(make(kind, LATER[kind] * repeats))
    assert encoded.dtype == dtype
    expected = np.array(reference(kind, unknown, missing, dtype) * repeats, dtype=dtype)
    np.testing.assert_array_equal(encoded[:, 0], expected)


@pytest.mark.parametrize(("make", "kind"), CASES)
def test_categories_are_the_values_seen(make, kind):
    encoder = TargetEncoder(cv=None).fit(make(kind, TRAIN[kind]), TARGET)
    seen = {canonical(v) for v in TRAIN[kind]}
    categories = encoder.categories_[0]
    assert len(categories) == len(seen) == len(encoder.encodings_[0])
    assert {canonical(v) for v in categories.tolist()} == seen


@pytest.mark.parametrize(("make", "kind"), CASES)
def test_codes_come_in_the_narrowest_integers(make, kind):
    (column,), _ = split_columns(make(kind, TRAIN[kind]))
    codes, categories = factorize(column)
    assert codes.dtype == np.int8
    assert lookup(column, categories, len(categories)).dtype == np.int8
    many = [f"{value}{i}" for i in range(100) for value in TRAIN[kind] if not _is_missing(value)]
    if kind in ("str", "object") and make is not as_polars_enum:  # more categories than 8 bits number
        (column,), _ = split_columns(make(kind, many * 2))
        codes, categories = factorize(column)
        assert codes.dtype == np.int16
        assert lookup(column, categories, len(categories)).dtype == np.int16


@pytest.mark.parametrize(("make", "kind"), CASES)
def test_errors_name_the_feature(make, kind):
    strict = TargetEncoder(cv=None, handle_unknown="error").fit(make(kind, TRAIN[kind]), TARGET)
    unseen = [v for v in LATER[kind] if canonical(v) not in {canonical(t) for t in TRAIN[kind]}]
    if unseen and not all(_is_missing(v) for v in unseen):
        with pytest.raises(ValueError, match="unseen during fit"):
            strict.transform(make(kind, LATER[kind]))
    if any(_is_missing(v) for v in TRAIN[kind]):
        with pytest.raises(ValueError, match="missing values"):
            TargetEncoder(cv=None, handle_missing="error").fit(make(kind, TRAIN[kind]), TARGET)


def test_unknown_error_shows_a_few_unseen_values():
    encoder = TargetEncoder(cv=None, handle_unknown="error").fit(pd.DataFrame({"city": ["a", "b"] * 3}), [0, 1] * 3)
    later = pd.DataFrame({"city": ["a", "x1", "x2", "x1", "x3", "x4", "x5", "x6", "x7"]})
    with pytest.raises(ValueError, match=r"Feature 'city' .*'x1', 'x2', 'x3', 'x4', 'x5', \.\.\.") as raised:
        encoder.transform(later)
    assert "'x6'" not in str(raised.value)


def test_missing_unseen_at_fit_is_unknown():
    encoder = TargetEncoder(cv=None, handle_unknown="return_nan").fit(np.array([["a"], ["b"], ["a"]]), [1.0, 0.0, 1.0])
    assert np.isnan(encoder.transform(np.array([[None]], dtype=object))[0, 0])
    with pytest.raises(ValueError, match="unseen"):
        TargetEncoder(cv=None, handle_unknown="error").fit(np.array([["a"], ["b"]]), [1.0, 0.0]).transform(
            np.array([[None]], dtype=object)
        )


# Text columns whose values are strings or missing, made in the test, since Arrow dtypes need pyarrow: Arrow
# strings missing as NA, and as NaN (pandas' str dtype), and polars' text columns.
TEXT_COLUMNS = {
    "arrow NA": lambda values: pd.DataFrame({"f": pd.array(values, dtype=pd.StringDtype("pyarrow", na_value=pd.NA))}),
    "arrow NaN": lambda values: pd.DataFrame({"f": pd.array(values, dtype=pd.StringDtype("pyarrow", na_value=np.nan))}),
    "polars String": lambda values: pl.DataFrame({"f": pl.Series(values, dtype=pl.String)}),
    "polars Categorical": lambda values: pl.DataFrame({"f": pl.Series(values, dtype=pl.Categorical)}),
}


@pytest.mark.parametrize("repeats", [1, 10], ids=["few rows", "many rows"])  # a few rows are looked up one by one
@pytest.mark.parametrize("name", list(TEXT_COLUMNS))
def test_text_columns_are_looked_up_as_python_strings(name, repeats):
    pytest.importorskip("pyarrow")
    # Categories of mixed kinds, a missing one among them: only the strings can match.
    train = pd.DataFrame({"f": pd.Series(["b", 1, None, "a", "b", 2.5, "a", None], dtype=object)})
    later = ["a", None, "z", "b", "1", "2.5", None, "a"] * repeats
    for fitted in (train, train.fillna("a")):  # a missing value fit saw, and one it never saw
        encoder = TargetEncoder(cv=None, handle_unknown="return_nan").fit(fitted, TARGET)
        expected = encoder.transform(pd.DataFrame({"f": pd.Series(later, dtype=object)}))
        np.testing.assert_array_equal(encoder.transform(TEXT_COLUMNS[name](later)), expected)


@pytest.mark.parametrize("name", list(TEXT_COLUMNS))
def test_text_columns_of_many_categories_are_looked_up_as_python_strings(name):
    pytest.importorskip("pyarrow")
    # Enough fitted categories that the native lookup takes the rows a batch at a time; short and long texts,
    # unseen ones and missing values among the rows looked up.
    rng = np.random.default_rng(5)
    names = np.array([("a category name of many bytes " if i % 2 else "c") + str(i) for i in range(40_000)], object)
    train = pd.DataFrame({"f": names[rng.integers(0, 30_000, 100_000)]})
    later = names[rng.integers(0, len(names), 20_000)]
    later[rng.integers(0, len(later), 500)] = None
    encoder = TargetEncoder(cv=None, handle_unknown="return_nan").fit(train, rng.normal(size=len(train)))
    expected = encoder.transform(pd.DataFrame({"f": pd.Series(later, dtype=object)}))
    np.testing.assert_array_equal(encoder.transform(TEXT_COLUMNS[name](later)), expected)


def test_every_missing_marker_is_one_category():
    values = np.array([None, np.nan, pd.NA, pd.NaT, float("nan"), "a", "a", "b"], dtype=object).reshape(-1, 1)
    encoder = TargetEncoder(cv=None).fit(values, TARGET)
    assert len(encoder.categories_[0]) == 3
    encoded = encoder.transform(values)[:, 0]
    assert len(set(encoded[:5].tolist())) == 1


def test_input_is_not_changed():
    array = np.array([[1.5, -0.0], [np.nan, 2.0], [1.5, 0.0]])
    frame = pd.DataFrame({"a": ["x", None, "x"], "b": pd.Categorical(["u", "v", None])})
    polars_frame = pl.DataFrame({"a": ["x", None, "x"], "b": [1, None, 1]})
    kept = (array.copy(), frame.copy(deep=True), polars_frame.clone())
    for data in (array, frame, polars_frame):
        TargetEncoder(cv=2, random_state=0).fit_transform(data, [1.0, 0.5, 0.25])
    np.testing.assert_array_equal(array, kept[0])
    assert np.signbit(array[0, 1])
    pd.testing.assert_frame_equal(frame, kept[1])
    assert polars_frame.equals(kept[2])


@pytest.mark.parametrize(
    "values",
    [
        # beyond ASCII, the empty string, and long strings that share their first sixteen bytes
        ["b", "é", "a", "Z", "\U0001f600", "ab", "", "a category longer than most", "a category longer than many"],
        ["b", "\ud800", "a"],  # a lone surrogate, which UTF-8 cannot hold
        ["b", 2, "a", 1.5],  # kinds that cannot be compared keep first-seen order
    ],
    ids=["strings", "surrogates", "mixed"],
)
def test_categories_are_sorted_as_python_sorts_them(values):
    encoder = TargetEncoder(cv=None).fit(np.array(values * 2, dtype=object).reshape(-1, 1), [0.5, 1.0] * len(values))
    try:
        expected = sorted(values)
    except TypeError:
        expected = values
    assert encoder.categories_[0].tolist() == expected


@pytest.mark.parametrize("missing", POLICIES)
@pytest.mark.parametrize("unknown", POLICIES)
@pytest.mark.parametrize("fitted_missing", [False, True], ids=["missing unseen", "missing seen"])
@pytest.mark.parametrize("rows", [1, 3, 200])
# Many more own categories than rows take another path.
@pytest.mark.parametrize("spare_categories", [0, 100], ids=["own categories used", "spare own categories"])
def test_category_columns_encode_as_their_values(rows, spare_categories, fitted_missing, unknown, missing):
    train = ["b", "a", "b", "c", "a", None if fitted_missing else "b", "a", "d"]
    later = (["a", None, "z", "b", "c", "y"] * 40)[:rows]
    own = ["y", "z", "a", "b", "c"] + [f"spare {index}" for index in range(spare_categories)]
    encoder = TargetEncoder(cv=None, handle_unknown=unknown, handle_missing=missing)
    encoder.fit(pd.DataFrame({"f": pd.Categorical(train)}), TARGET)
    as_values = encoder.transform(pd.DataFrame({"f": pd.Series(later, dtype=object)}))
    np.testing.assert_array_equal(
        encoder.transform(pd.DataFrame({"f": pd.Categorical(later, categories=own)})), as_values
    )


def with_gaps(values: list[Any], rows: int = 90) -> list[Any]:
    """The values repeated over rows, in an order that is not sorted."""
    return [values[(7 * i) % len(values)] for i in range(rows)]


WHOLE_NUMBER_COLUMNS = {
    "negative int64": lambda: np.array(with_gaps([-5, -1, 3, -5, 0, 12])),
    "uint64 near 2**64": lambda: np.array(with_gaps([2**64 - 1, 2**64 - 9, 2**64 - 4]), dtype=np.uint64),
    "int8 extremes": lambda: np.array(with_gaps([-128, 127, 0]), dtype=np.int8),
    "bool": lambda: np.array(with_gaps([True, False, True])),
    "only True": lambda: np.array(with_gaps([True])),
    "one number": lambda: np.array(with_gaps([-7]), dtype=np.int16),
    "pandas int32": lambda: pd.Series(with_gaps([40, 44, 41]), dtype="int32"),
    "pandas Int64 with NA": lambda: pd.Series(with_gaps([3, None, -2, 9]), dtype="Int64"),
    "pandas UInt8 with NA": lambda: pd.Series(with_gaps([255, None, 250]), dtype="UInt8"),
    "pandas boolean with NA": lambda: pd.Series(with_gaps([True, None, False]), dtype="boolean"),
    "pandas Int64 all NA": lambda: pd.Series([None] * 90, dtype="Int64"),
    "polars Int32 with nulls": lambda: pl.Series(with_gaps([5, None, 8, 6]), dtype=pl.Int32),
    "polars UInt64 near 2**64": lambda: pl.Series(with_gaps([2**64 - 1, None, 2**64 - 3]), dtype=pl.UInt64),
    "polars Boolean with nulls": lambda: pl.Series(with_gaps([False, None, True]), dtype=pl.Boolean),
    "wide span": lambda: np.array(with_gaps([0, 10**9, 5, -(10**12)])),
    "span past the rows": lambda: np.array(with_gaps([0, 400, 1])),
}


def frame_of(column: Any) -> Any:
    """The column, and another of it reversed, as a frame of its own kind."""
    if isinstance(column, np.ndarray):
        return np.stack([column, column[::-1]], axis=1)
    if isinstance(column, pd.Series):
        return pd.DataFrame({"a": column, "b": column[::-1].reset_index(drop=True)})
    return pl.DataFrame({"a": column, "b": column.reverse()})


@pytest.mark.parametrize("missing", POLICIES)
@pytest.mark.parametrize("name", list(WHOLE_NUMBER_COLUMNS))
def test_whole_numbers_coded_by_offset_encode_as_hashed_ones(name, missing, monkeypatch):
    X = frame_of(WHOLE_NUMBER_COLUMNS[name]())
    y = np.random.default_rng(3).normal(size=90)

    def fitted() -> tuple[TargetEncoder, Any, Any]:
        encoder = TargetEncoder(cv=3, random_state=1, handle_missing=missing)
        cross_fitted = encoder.fit_transform(X, y)
        return encoder, cross_fitted, encoder.transform(X)

    offset, offset_cross_fitted, offset_encoded = fitted()
    with monkeypatch.context() as patch:
        patch.setattr("zelvane_sklearn._columns._OFFSET_SPAN_LIMIT", 0)  # every column hashed
        hashed, hashed_cross_fitted, hashed_encoded = fitted()
    for ours, theirs in zip(offset.categories_, hashed.categories_):
        assert ours.dtype == theirs.dtype
        np.testing.assert_array_equal(ours, theirs)
    for ours, theirs in zip(offset.encodings_, hashed.encodings_):
        np.testing.assert_array_equal(ours, theirs)
    np.testing.assert_array_equal(offset_cross_fitted, hashed_cross_fitted)
    np.testing.assert_array_equal(offset_encoded, hashed_encoded)


@pytest.mark.parametrize(
    ("name", "categories"),
    [("wide span", [-(10**12), 0, 5, 10**9]), ("span past the rows", [0, 1, 400]), ("negative int64", None)],
)
def test_whole_numbers_spanning_too_many_are_hashed(name, categories):
    column = WHOLE_NUMBER_COLUMNS[name]()
    codes, listed = factorize(column)
    if categories is None:  # coded by offset: every number from the least to the greatest
        np.testing.assert_array_equal(listed, np.arange(-5, 13))
        np.testing.assert_array_equal(listed[codes], column)
    else:
        np.testing.assert_array_equal(np.sort(listed), categories)


# Whole numbers fitted, and later ones: unseen ones below, inside and above the fitted span, and the type's extremes.
UNSEEN_WHOLE_NUMBERS = {
    "int8": (np.int8, [-100, 0, 100, 7], [-128, -101, -100, -1, 0, 6, 7, 100, 101, 127]),
    "uint32": (np.uint32, [7, 9, 12], [0, 6, 7, 8, 12, 13, 2**32 - 1]),
    "int64": (np.int64, [100, 103], [-(2**63), 99, 100, 101, 103, 104, 2**63 - 1]),
    "bool": (np.bool_, [True], [False, True]),
}
NULLABLE = {np.int8: "Int8", np.uint32: "UInt32", np.int64: "Int64", np.bool_: "boolean"}
POLARS_WHOLE = {np.int8: pl.Int8, np.uint32: pl.UInt32, np.int64: pl.Int64, np.bool_: pl.Boolean}
WHOLE_CONTAINERS = {
    "numpy": lambda dtype, values: np.array(values, dtype=dtype).reshape(-1, 1),
    "pandas": lambda dtype, values: pd.DataFrame({"f": pd.Series(values, dtype=dtype)}),
    "pandas nullable with NA": lambda dtype, values: pd.DataFrame(
        {"f": pd.array([*values, None], dtype=NULLABLE[dtype])}
    ),
    "polars with nulls": lambda dtype, values: pl.DataFrame(
        {"f": pl.Series([*values, None], dtype=POLARS_WHOLE[dtype])}
    ),
}


@pytest.mark.parametrize(("unknown", "missing"), [("value", "value"), ("return_nan", "return_nan")])
@pytest.mark.parametrize("container", list(WHOLE_CONTAINERS))
@pytest.mark.parametrize("name", list(UNSEEN_WHOLE_NUMBERS))
def test_whole_numbers_looked_up_by_offset_encode_as_hashed_ones(name, container, unknown, missing, monkeypatch):
    dtype, fitted, later = UNSEEN_WHOLE_NUMBERS[name]
    make = WHOLE_CONTAINERS[container]
    X = make(dtype, with_gaps(fitted, 60))
    # More rows than the fitted span, which is what makes a lookup by offset pay.
    X_later = make(dtype, with_gaps(later, 400))
    y = np.random.default_rng(5).normal(size=len(X))

    def fitted() -> TargetEncoder:
        return TargetEncoder(handle_unknown=unknown, handle_missing=missing).fit(X, y)

    offset_fitted = fitted()
    offset_calls = []
    offset_codes = _native.offset_codes
    monkeypatch.setattr(_native, "offset_codes", lambda *args: offset_calls.append(args) or offset_codes(*args))
    by_offset = offset_fitted.transform(X_later)
    assert offset_calls, "the lookup by offset was not taken"
    with monkeypatch.context() as patch:
        patch.setattr("zelvane_sklearn._columns._OFFSET_SPAN_LIMIT", 0)  # every column hashed, every lookup too
        hashed = fitted().transform(X_later)
    np.testing.assert_array_equal(by_offset, hashed)


@pytest.mark.parametrize("order", ["<", ">"])
def test_unaligned_and_byte_swapped_whole_numbers_encode_as_aligned_ones(order):
    values = np.array(with_gaps([4, -1, 9, 4, 0], 300), dtype=np.int64)
    dtype = np.dtype(np.int64).newbyteorder(order)
    storage = bytearray(values.nbytes + 1)
    unaligned = np.frombuffer(storage, dtype=dtype, count=len(values), offset=1)
    unaligned[:] = values
    assert not unaligned.flags.aligned
    y = np.random.default_rng(6).normal(size=len(values))
    expected = TargetEncoder(cv=3, random_state=0).fit_transform(values.reshape(-1, 1), y)
    got = TargetEncoder(cv=3, random_state=0).fit_transform(unaligned.reshape(-1, 1), y)
    np.testing.assert_array_equal(got, expected)
    fitted = TargetEncoder().fit(values.reshape(-1, 1), y)
    np.testing.assert_array_equal(fitted.transform(unaligned.reshape(-1, 1)), fitted.transform(values.reshape(-1, 1)))


# Texts around the twelve bytes a string view holds itself, texts alike but for their last byte, empty and zero-byte
# texts (which are not padding), and missing values, at more rows than a few.
ARROW_TEXTS = [
    "",
    "\x00",
    "a",
    "abcdefghijkl",
    "abcdefghijklm",
    "abcdefghijkln",
    "été",
    "a much longer text that a view points to",
    "a much longer text that a view points tO",
    None,
]
ARROW_LATER = ["abcdefghijk", "abcdefghijklm", None, "unseen and longer than twelve bytes", "", "\x00\x00", "a"]


def _chunked_polars(values: list[Any]) -> Any:
    return pl.concat([pl.Series(values[:50], dtype=pl.String), pl.Series(values[50:], dtype=pl.String)], rechunk=False)


def _arrow_pandas(values: list[Any], arrays: Any) -> Any:
    import pyarrow as pa

    return pd.Series(pd.arrays.ArrowStringArray(pa.chunked_array(arrays(pa, values))))


ARROW_TEXT_COLUMNS = {
    "polars String": lambda values: pl.Series(values, dtype=pl.String),
    "polars String in two chunks": _chunked_polars,
    "polars String sliced": lambda values: pl.Series(["skipped"] * 7 + values, dtype=pl.String)[7:],
    "pandas str": lambda values: pd.Series(values, dtype=pd.StringDtype("pyarrow", na_value=np.nan)),
    "pandas string[pyarrow] sliced": lambda values: (
        pd.Series(["skipped"] * 7 + values, dtype=pd.StringDtype("pyarrow")).iloc[7:].reset_index(drop=True)
    ),
    "pandas large_string in two chunks": lambda values: _arrow_pandas(
        values, lambda pa, v: [pa.array(v[:30], pa.large_string()), pa.array(v[30:], pa.large_string())]
    ),
    "pandas 32-bit string offsets": lambda values: _arrow_pandas(values, lambda pa, v: [pa.array(v, pa.string())]),
}


@pytest.mark.parametrize("missing", POLICIES)
@pytest.mark.parametrize("name", list(ARROW_TEXT_COLUMNS))
def test_arrow_strings_coded_natively_encode_as_python_strings(name, missing, monkeypatch):
    pytest.importorskip("pyarrow")
    from zelvane_sklearn import _columns

    make = ARROW_TEXT_COLUMNS[name]
    column = make(with_gaps(ARROW_TEXTS, 120))
    later = make(with_gaps(ARROW_LATER, 100))
    assert _columns._arrow_texts([column, later]).keys() == {0, 1}, "the native text coding was not taken"
    X = frame_of(column)
    y = np.random.default_rng(8).normal(size=len(column))

    def encoded() -> tuple[TargetEncoder, Any, Any]:
        encoder = TargetEncoder(cv=3, random_state=2, handle_missing=missing)
        cross_fitted = encoder.fit_transform(X, y)
        return encoder, cross_fitted, encoder.transform(frame_of(later))

    native, native_cross_fitted, native_later = encoded()
    with monkeypatch.context() as patch:
        patch.setattr(_columns, "_arrow_strings", lambda column: None)  # every column hashed as Python strings
        python, python_cross_fitted, python_later = encoded()
    for ours, theirs in zip(native.categories_, python.categories_):
        assert ours.tolist() == theirs.tolist()
    np.testing.assert_array_equal(native_cross_fitted, python_cross_fitted)
    np.testing.assert_array_equal(native_later, python_later)


def test_arrow_strings_of_many_categories_factorize_as_pandas_does():
    pytest.importorskip("pyarrow")
    from zelvane_sklearn import _columns

    # Enough categories that the native coding changes how it looks texts up part way through the column.
    rng = np.random.default_rng(4)
    names = np.array([("a category name of many bytes " if i % 2 else "c") + str(i) for i in range(40_000)], object)
    values = names[rng.integers(0, len(names), 100_000)]
    values[rng.integers(0, len(values), 5_000)] = None
    column = pl.Series(values, dtype=pl.String)
    assert _columns._arrow_texts([column]).keys() == {0}, "the native text coding was not taken"
    codes, categories = factorize(column)
    expected_codes, expected_categories = pd.factorize(values)
    order = np.argsort(expected_categories.astype(str))
    rank = np.empty_like(order)
    rank[order] = np.arange(len(order))
    assert categories.tolist() == expected_categories[order].tolist()
    np.testing.assert_array_equal(codes, np.where(expected_codes < 0, expected_codes, rank[expected_codes]))


# Columns of Python objects, each with whether they are all strings or missing, which are hashed natively.
STRING_OBJECT_COLUMNS = {
    "the same string objects": (np.array(with_gaps(["b", "a", "c", "a category name of many bytes"]), object), True),
    "equal strings as distinct objects": (np.array(["".join(["cat", str(i % 5)]) for i in range(90)], object), True),
    "one, two and four bytes a character": (
        np.array(with_gaps(["é", "ü", "日本", "\U0001f600", "a", ""]), object),
        True,
    ),
    "every missing marker": (
        np.array(with_gaps(["a", None, np.nan, pd.NA, pd.NaT, "b", np.float64("nan")]), object),
        True,
    ),
    "a strided column": (np.array(with_gaps(["b", "a", None, "c"], 180), object).reshape(-1, 2)[:, 1], True),
    "a pandas object column": (pd.Series(with_gaps(["b", None, "a"]), dtype=object), True),
    "numbers among the strings": (np.array(with_gaps(["b", 1, "a", 1.0, True]), object), False),
    "NumPy strings": (np.array(with_gaps([np.str_("b"), np.str_("a")]), object), False),
    "a NaN of float32": (np.array(with_gaps(["b", np.float32("nan"), "a"]), object), False),
}


@pytest.mark.parametrize("name", list(STRING_OBJECT_COLUMNS))
def test_string_objects_factorize_as_pandas_does(name):
    from zelvane_sklearn import _columns

    column, native = STRING_OBJECT_COLUMNS[name]
    assert (_columns._factorized_string_objects([column])[0] is not None) == native
    codes, categories = factorize(column)
    expected_codes, expected_categories = pd.factorize(column)
    np.testing.assert_array_equal(codes, expected_codes)
    assert categories.tolist() == list(expected_categories)


def _string_chunk(offsets: list[int], data: bytes, validity: bytes | None = None, length: int = 2) -> tuple[Any, ...]:
    return ("string", length, 0, validity, np.array(offsets, dtype=np.int32).tobytes(), data)


def _view(size: int, buffer: int = 0, offset: int = 0) -> bytes:
    return np.array([size, 0, buffer, offset], dtype=np.int32).tobytes()


@pytest.mark.parametrize(
    "chunk",
    [
        pytest.param(_string_chunk([0, 2, 9], b"abcdef"), id="offsets past the data"),
        pytest.param(_string_chunk([0, 4, 2], b"abcdef"), id="offsets going back"),
        pytest.param(_string_chunk([-1, 2, 3], b"abcdef"), id="negative offset"),
        pytest.param(_string_chunk([0, 2], b"abcdef"), id="too few offsets"),
        pytest.param(_string_chunk([0, 2, 3], b"abcdef", validity=b""), id="validity too short"),
        pytest.param(("string_view", 1, 0, None, _view(20, buffer=1), b"x" * 40), id="view of a missing buffer"),
        pytest.param(("string_view", 1, 0, None, _view(20, offset=30), b"x" * 40), id="view past its buffer"),
        pytest.param(("string_view", 1, 0, None, _view(-3)), id="view of negative size"),
        pytest.param(("string_view", 2, 0, None, _view(3)), id="too few views"),
        pytest.param(("string_view", 1, 1, None, _view(3)), id="offset past the views"),
    ],
)
def test_arrow_chunks_whose_buffers_do_not_hold_their_strings_are_refused(chunk):
    rows = chunk[1]
    with pytest.raises(ValueError, match="do not hold its strings"):
        _native.text_codes([[chunk]], -1, [np.empty(rows, np.int8)])
    with pytest.raises(ValueError, match="do not hold its strings"):
        _native.text_lookups([[chunk]], [[]], [np.zeros(1, np.int8)], -2, -1, [np.empty(rows, np.int8)])


@pytest.mark.parametrize(
    "call, error, message",
    [
        (
            lambda: _native.text_codes([[("utf8", 0, 0, None, b"", b"")]], -1, [np.empty(0, np.int8)]),
            ValueError,
            "layout",
        ),
        (lambda: _native.text_codes([[("string", 0, 0, None)]], -1, [np.empty(0, np.int8)]), ValueError, "its layout"),
        (lambda: _native.text_codes([[("string", 0, 0, None, b"")]], -1, [np.empty(0, np.int8)]), ValueError, "data"),
        (
            lambda: _native.text_codes([[_string_chunk([0, 1, 2], b"ab")]], -1, [np.empty(3, np.int8)]),
            ValueError,
            "of its length",
        ),
        (
            lambda: _native.text_codes([[_string_chunk([0, 1, 2], b"ab")]], -200, [np.empty(2, np.int8)]),
            ValueError,
            "wide enough",
        ),
        (
            lambda: _native.text_codes([[_string_chunk([0, 1, 2], b"ab")]], -1, [np.empty(2, np.uint8)]),
            TypeError,
            "signed integers",
        ),
        (
            lambda: _native.text_lookups(
                [[_string_chunk([0, 1, 2], b"ab")]], [[]], [np.array([300], np.int16)], -2, -1, [np.empty(2, np.int8)]
            ),
            ValueError,
            "wide enough",
        ),
        (
            lambda: _native.text_lookups([[_string_chunk([0, 1, 2], b"ab")]], [], [], -2, -1, [np.empty(2, np.int8)]),
            ValueError,
            "for every column",
        ),
        (lambda: _native.string_order(["b", 1], np.empty(2, np.int64)), TypeError, "sequence of strings"),
        (
            lambda: _native.string_object_codes([np.array(["a"])], (), -1, [np.empty(1, np.int8)]),
            TypeError,
            "an array of objects",
        ),
        (
            lambda: _native.string_object_codes([np.array(["a", "b"], object)], (), -1, [np.empty(3, np.int8)]),
            ValueError,
            "of its length",
        ),
        (lambda: _native.string_order(["b", "a"], np.empty(3, np.int64)), ValueError, "one element per string"),
        (lambda: _native.string_order(["b", "a"], np.empty(2, np.int32)), ValueError, "int64 order"),
        (lambda: _native.string_order(["b", "\ud800"], np.empty(2, np.int64)), UnicodeEncodeError, "surrogate"),
    ],
    ids=lambda value: value if isinstance(value, str) else None,
)
def test_text_codings_check_their_arguments(call, error, message):
    with pytest.raises(error, match=message):
        call()
