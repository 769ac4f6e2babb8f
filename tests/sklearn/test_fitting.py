"""Encodings exact to the native encoder, targets, and the cross-fitted fit_transform."""

from __future__ import annotations

import warnings

import numpy as np
import pandas as pd
import pytest
from sklearn.model_selection import GroupKFold, KFold, LeaveOneOut, StratifiedKFold
from sklearn.preprocessing import TargetEncoder as ScikitLearnTargetEncoder
from sklearn.utils.multiclass import type_of_target

from zelvane_encoders import TargetEncoder_f32, TargetEncoder_f64
from zelvane_sklearn import TargetEncoder
from zelvane_sklearn._target import prepare_target

NATIVE = {np.float64: TargetEncoder_f64, np.float32: TargetEncoder_f32}


def native_target_mean(target):
    """The native encoder's target mean: the encoding of a category with one row."""
    native = NATIVE[target.dtype.type]
    codes = np.zeros((len(target), 1), dtype=target.dtype)
    codes[0] = 1
    return native.fit(codes, target).transform(np.ones((1, 1), dtype=target.dtype))[0, 0]


def coded_frame(rows, categories, seed):
    rng = np.random.default_rng(seed)
    return rng.integers(0, categories, size=(rows, 3)).astype(np.float64), rng.random(rows)


@pytest.mark.parametrize("dtype", [np.float64, np.float32])
@pytest.mark.parametrize(("smoothing", "min_samples_leaf"), [(1.0, 2), (10.0, 1), (0.25, 20)])
def test_encodings_are_the_native_ones(dtype, smoothing, min_samples_leaf):
    codes, target = coded_frame(3000, 40, seed=1)
    codes, target = codes.astype(dtype), target.astype(dtype)
    native = NATIVE[dtype].fit(codes, target, smoothing=smoothing, min_samples_leaf=min_samples_leaf)
    encoder = TargetEncoder(smoothing, min_samples_leaf, target_type="continuous", cv=None, dtype=dtype)
    encoded = encoder.fit(codes, target).transform(codes)
    assert encoded.dtype == dtype
    np.testing.assert_array_equal(encoded, native.transform(codes))
    np.testing.assert_array_equal(encoder.fit_transform(codes, target), encoded)
    assert encoder.target_mean_ == native_target_mean(target)


@pytest.mark.parametrize("dtype", [np.float64, np.float32])
@pytest.mark.parametrize("rows", [*range(1, 20), 63, 64, 65, 1001, 100_003])
def test_target_mean_is_the_native_one(dtype, rows):
    target = (np.random.default_rng(rows).random(rows) * 1e3).astype(dtype)
    encoder = TargetEncoder(target_type="continuous", cv=None, dtype=dtype, handle_unknown="value")
    encoder.fit(np.zeros((rows, 1)), target)
    assert encoder.target_mean_ == native_target_mean(target)
    assert encoder.transform(np.ones((1, 1)))[0, 0] == native_target_mean(target)


def fold_by_fold(X, y, splitter, **params):
    """Each held-out fold encoded by an encoder fitted on the other folds."""
    y = np.asarray(y)
    expected = None
    for train, test in splitter.split(X, y):
        fitted = TargetEncoder(cv=None, **params).fit(X.iloc[train], y[train])
        encoded = fitted.transform(X.iloc[test])
        if expected is None:
            expected = np.empty((len(X), encoded.shape[1]), dtype=encoded.dtype)
        expected[test] = encoded
    return expected


def flights_like(rows, seed):
    rng = np.random.default_rng(seed)
    frame = pd.DataFrame(
        {
            "carrier": pd.Categorical(rng.choice(["AA", "B6", "DL", "UA", None], size=rows)),
            "tailnum": rng.choice([f"N{i}" for i in range(rows // 3)], size=rows).astype(object),
            "hour": rng.integers(5, 23, size=rows),
        }
    )
    frame.loc[rng.random(rows) < 0.05, "tailnum"] = None
    return frame, rng


@pytest.mark.parametrize("dtype", [np.float64, np.float32])
@pytest.mark.parametrize("target_type", ["continuous", "binary", "multiclass"])
@pytest.mark.parametrize("missing", ["value", "return_nan"])
def test_cross_fitting_is_a_fold_by_fold_fit(dtype, target_type, missing):
    frame, rng = flights_like(600, seed=7)
    y = {
        "continuous": rng.normal(size=600),
        "binary": rng.choice(["late", "on time"], size=600),
        "multiclass": rng.choice([3, 1, 2], size=600),
    }[target_type]
    params = dict(target_type=target_type, dtype=dtype, handle_missing=missing)
    splitter_class = KFold if target_type == "continuous" else StratifiedKFold
    expected = fold_by_fold(frame, y, splitter_class(4, shuffle=True, random_state=11), **params)
    encoder = TargetEncoder(cv=4, random_state=11, **params)
    np.testing.assert_array_equal(encoder.fit_transform(frame, y), expected)
    # Afterwards transform uses encodings fitted on all rows.
    np.testing.assert_array_equal(
        encoder.transform(frame), TargetEncoder(cv=None, **params).fit(frame, y).transform(frame)
    )


# A group splitter, and one of a fold a row.
@pytest.mark.parametrize(
    ("splitter", "grouped"), [(GroupKFold(3), True), (LeaveOneOut(), False)], ids=["groups", "one row out"]
)
def test_cross_fitting_takes_a_splitter(splitter, grouped):
    frame, rng = flights_like(300, seed=3)
    y = rng.normal(size=300)
    groups = rng.integers(0, 10, size=300) if grouped else None
    expected = np.empty((300, 3))
    for train, test in splitter.split(frame, y, groups):
        expected[test] = TargetEncoder(cv=None).fit(frame.iloc[train], y[train]).transform(frame.iloc[test])
    np.testing.assert_array_equal(TargetEncoder(cv=splitter).fit_transform(frame, y, groups=groups), expected)


@pytest.mark.parametrize(
    "splits",
    [
        [(np.arange(0, 20), np.arange(20, 30))],
        [(np.arange(0, 20), np.arange(10, 30)), (np.arange(10, 30), np.arange(0, 20))],
        [(np.arange(0, 20), np.arange(20, 30)), (np.arange(10, 20), np.arange(0, 20))],
        [(np.arange(15, 30), np.arange(0, 15)), (np.arange(0, 15), np.arange(15, 25))],
    ],
    ids=["one fold", "overlapping", "training short of the complement", "a row never held out"],
)
def test_splits_that_do_not_partition_the_rows_are_refused(splits):
    frame, rng = flights_like(30, seed=3)
    with pytest.raises(ValueError, match="exactly once"):
        TargetEncoder(cv=splits).fit_transform(frame, rng.normal(size=30))


def test_no_row_sees_its_own_label():
    frame, rng = flights_like(400, seed=5)
    y = rng.normal(size=400)
    encoder = TargetEncoder(cv=5, random_state=0)
    before = encoder.fit_transform(frame, y)
    for row in (0, 17, 399):
        changed = y.copy()
        changed[row] += 1000.0
        after = encoder.fit_transform(frame, changed)
        np.testing.assert_array_equal(after[row], before[row])
        assert not np.array_equal(after, before)


@pytest.mark.parametrize("missing", ["value", "return_nan"])
def test_cv_none_fit_transform_is_fit_then_transform(missing):
    frame, rng = flights_like(200, seed=9)
    y = rng.normal(size=200)
    encoder = TargetEncoder(cv=None, handle_missing=missing)
    np.testing.assert_array_equal(encoder.fit_transform(frame, y), encoder.fit(frame, y).transform(frame))


def test_binary_labels_second_class_is_one():
    X = np.array([["a"], ["a"], ["b"], ["b"], ["b"]])
    encoder = TargetEncoder(cv=None, min_samples_leaf=0, smoothing=1e-9).fit(X, ["yes", "yes", "no", "yes", "no"])
    np.testing.assert_array_equal(encoder.classes_, ["no", "yes"])
    assert encoder.target_type_ == "binary"
    assert encoder.target_mean_ == pytest.approx(0.6)
    np.testing.assert_allclose(encoder.transform(np.array([["a"], ["b"]]))[:, 0], [1.0, 1 / 3])


def test_multiclass_layout_is_scikit_learns():
    frame, rng = flights_like(300, seed=2)
    y = rng.choice(["x", "y", "z"], size=300)
    ours = TargetEncoder(cv=None).fit(frame, y)
    # Built through NumPy: fillna on object columns warns on pandas 2.x.
    filled = pd.DataFrame(np.where(frame.isna(), "missing", frame.astype(object)), columns=frame.columns)
    theirs = ScikitLearnTargetEncoder(target_type="multiclass").fit(filled, y)
    np.testing.assert_array_equal(ours.get_feature_names_out(), theirs.get_feature_names_out())
    np.testing.assert_array_equal(ours.classes_, theirs.classes_)
    assert len(ours.encodings_) == len(theirs.encodings_) == 9
    encoded = ours.transform(frame)
    assert encoded.shape == (300, 9)
    for k, label in enumerate(ours.classes_):
        one_vs_rest = TargetEncoder(cv=None, target_type="continuous").fit(frame, (y == label).astype(float))
        np.testing.assert_array_equal(encoded[:, k::3], one_vs_rest.transform(frame))
        assert ours.target_mean_[k] == one_vs_rest.target_mean_


@pytest.mark.parametrize(
    ("y", "target_type", "message"),
    [
        ([0.5, np.nan, 1.5, 2.5], "auto", "NaN or infinity"),
        ([0.5, np.inf, 1.5, 2.5], "continuous", "NaN or infinity"),
        ([0.5, 1.5, 2.5], "auto", "rows"),
        ([0.5, 1.5, 2.5, 3.5, 4.5], "auto", "rows"),
        ([1, 2, 3, 1], "binary", "two classes"),
        ([[1, 2], [2, 1], [1, 1], [2, 2]], "auto", "1d array"),
        (["a", "b", "c", "d"], "continuous", "numeric"),
    ],
)
def test_bad_targets(y, target_type, message):
    with pytest.raises(ValueError, match=message):
        TargetEncoder(target_type=target_type, cv=None).fit(np.array([[1], [2], [1], [2]]), y)


def fraction_at(position, rows=3000):
    """Whole floats over three values, with one fraction at position."""
    values = (np.arange(rows) % 3).astype(np.float64)
    values[position] = 0.5
    return values


@pytest.mark.parametrize(
    "y",
    [
        np.array([0.5, 1.5, 2.0, 0.25, 3.0, 1.0]),
        np.array([0.5, 1.5, 2.0, 0.25, 3.0, 1.0], dtype=np.float32),
        np.array([1.0, 2.0, 1.0, 2.0, 2.0, 1.0]),
        np.array([1.0, 2.0, 3.0, 2.0, 2.0, 1.0]),
        np.array([0.0, -0.0, 1.0, 1.0, 0.0, -0.0]),
        np.array([1e20, 2e20, 1e20, 2e20, 1e20, 2e20]),
        np.array([3, 7, 3, 3, 7, 7]),
        np.array([-3, 7, 0, 3, 7, 7], dtype=np.int8),
        np.array([2**64 - 1, 0, 2**64 - 1, 0, 0, 1], dtype=np.uint64),
        np.array([True, False, True, True, False, True]),
        np.array(["a", "b", "a", "b", "b", "a"]),
        np.array(["a", "b", "c", "b", "b", "a"], dtype=object),
        pd.Series([1.0, 2.5, 1.0, 2.0, 2.0, 1.0]),
        fraction_at(0),
        fraction_at(2999),
        (np.arange(3000) % 3).astype(np.float64),
        (np.arange(3000) % 2).astype(np.float32),
    ],
    ids=[
        "fractions",
        "float32 fractions",
        "two whole floats",
        "three whole floats",
        "signed zeros",
        "huge floats",
        "two ints",
        "three int8",
        "uint64 extremes",
        "bools",
        "two strings",
        "three objects",
        "pandas floats",
        "fraction first",
        "fraction last",
        "whole floats",
        "two whole float32",
    ],
)
def test_auto_target_type_is_scikit_learns(y):
    X = (np.arange(len(y)) % 2).reshape(-1, 1)
    with warnings.catch_warnings():
        warnings.simplefilter("ignore", RuntimeWarning)  # the cast of floats beyond int64 to int64
        expected = type_of_target(y)
        assert TargetEncoder(cv=None).fit(X, y).target_type_ == expected


@pytest.mark.parametrize(
    ("y", "target_type"),
    [
        (np.append(np.arange(2000) % 2, [np.nan]).astype(np.float64), "auto"),
        (np.append(np.arange(2000) % 2, [np.inf]).astype(np.float32), "auto"),
        (np.append(np.arange(2000) % 2, [-np.inf]).astype(np.float64), "binary"),
        (np.append(np.arange(2000) % 2, [np.nan]).astype(np.float64), "continuous"),
    ],
    ids=["NaN last", "float32 infinity last", "binary", "continuous"],
)
def test_a_target_that_is_not_finite_fails_as_its_own(y, target_type):
    X = (np.arange(len(y)) % 2).reshape(-1, 1)
    with pytest.raises(ValueError, match=r"^Input y contains NaN or infinity; the target must be finite\.$"):
        TargetEncoder(cv=None, target_type=target_type).fit(X, y)


@pytest.mark.parametrize("target_type", ["auto", "continuous"])
def test_a_float_target_of_the_encoders_dtype_is_used_in_place(target_type):
    y = np.random.default_rng(4).normal(size=5000)
    target = prepare_target(y, 5000, target_type, np.dtype(np.float64))
    assert target.target_type == "continuous"
    assert np.shares_memory(target.matrix, y)


def test_each_class_of_a_multiclass_target_is_a_contiguous_column():
    y = np.random.default_rng(4).choice(["b", "a", "c"], size=500)
    target = prepare_target(y, 500, "auto", np.dtype(np.float32))
    assert target.matrix.dtype == np.float32
    np.testing.assert_array_equal(target.matrix, y[:, np.newaxis] == np.array(["a", "b", "c"]))
    assert all(target.matrix[:, k].flags.c_contiguous for k in range(3))


@pytest.mark.parametrize(
    "make", [list, np.array, pd.Series, pytest.param(lambda v: __import__("polars").Series(v), id="polars")]
)
def test_targets_of_any_1d_kind(make):
    X = np.array([[1], [2], [1], [2], [3]])
    values = [0.5, 1.5, 2.0, 0.25, 3.0]
    expected = TargetEncoder(cv=None).fit(X, np.array(values)).transform(X)
    np.testing.assert_array_equal(TargetEncoder(cv=None).fit(X, make(values)).transform(X), expected)
