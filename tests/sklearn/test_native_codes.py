"""The estimator's private native entries on integer codes, and the folds drawn without scikit-learn's splits."""

from __future__ import annotations

import pickle
import threading
import warnings

import numpy as np
import pandas as pd
import pytest
from sklearn.model_selection import KFold, StratifiedKFold

from zelvane_encoders import TargetEncoder_f32, TargetEncoder_f64
from zelvane_sklearn import TargetEncoder, _native
from zelvane_sklearn._folds import shuffled_folds

NATIVE = {
    np.float64: (TargetEncoder_f64, _native.fit_codes_f64),
    np.float32: (TargetEncoder_f32, _native.fit_codes_f32),
}


def native_panic_type():
    """The exception the native modules raise when the engine aborts, which no module exports."""
    try:
        _native.fit_codes_f64([np.array([5])], [1], [np.ones(1)], 1.0, 2)
    except BaseException as failure:
        return type(failure)
    raise AssertionError("a code beyond the category count did not fail")


@pytest.mark.parametrize("dtype", [np.float64, np.float32])
@pytest.mark.parametrize("code_type", [np.int8, np.int16, np.int32, np.int64])
def test_fit_codes_is_the_native_fit_on_the_same_codes(dtype, code_type):
    rng = np.random.default_rng(3)
    codes = rng.integers(-1, 60, size=5000).astype(code_type)
    codes[codes == 7] = 8  # code 7 has no row
    target = rng.normal(size=5000).astype(dtype)
    native_class, fit_codes = NATIVE[dtype]
    (table,), (mean,) = fit_codes([codes], [60], [target], 0.5, 3)
    assert np.isclose(mean, target.mean(dtype=np.float64), rtol=1e-6)
    assert table.shape == (61, 1)
    assert table.dtype == dtype
    assert not table.flags.writeable
    keys = np.where(codes == -1, 60, codes).astype(dtype).reshape(-1, 1)
    native = native_class.fit(keys, target, smoothing=0.5, min_samples_leaf=3)
    present = np.flatnonzero(np.arange(61) != 7)
    expected = native.transform(present.astype(dtype).reshape(-1, 1))[:, 0]
    np.testing.assert_array_equal(table[present, 0], expected)
    assert np.isnan(table[7, 0])


def test_fit_codes_fits_every_feature_on_every_target():
    rng = np.random.default_rng(4)
    codes = [rng.integers(-1, 20, size=700).astype(np.int16), rng.integers(0, 300, size=700)]
    targets = [rng.normal(size=700), rng.normal(size=700) * 100]
    tables, means = _native.fit_codes_f64(codes, [20, 300], targets, 1.0, 2)
    assert len(tables) == 4
    assert len(means) == 2
    for j, column in enumerate(codes):
        for k, target in enumerate(targets):
            (alone,), (mean,) = _native.fit_codes_f64([column], [[20, 300][j]], [target], 1.0, 2)
            np.testing.assert_array_equal(tables[j * 2 + k], alone)
            assert means[k] == mean


@pytest.mark.parametrize("category_counts", [[20, 300], [20, 100_000]], ids=["few codes", "codes outnumbering rows"])
def test_cross_fit_codes_is_a_fit_on_the_other_folds(category_counts):
    rng = np.random.default_rng(5)
    codes = [rng.integers(-1, 20, size=900).astype(np.int16), rng.integers(0, category_counts[1], size=900)]
    targets = [rng.normal(size=900), rng.normal(size=900) + 5]
    folds = rng.integers(0, 3, size=900)
    encoded = np.full((900, 4), -1.0)
    tables, means = _native.cross_fit_codes_f64(codes, category_counts, targets, folds, 3, 1.0, 2, encoded)
    # The all-rows encodings and target means are those fit_codes gives.
    all_rows_tables, all_rows_means = _native.fit_codes_f64(codes, category_counts, targets, 1.0, 2)
    assert means == all_rows_means
    for got, expected in zip(tables, all_rows_tables):
        np.testing.assert_array_equal(got, expected)
    for fold in range(3):
        training = folds != fold
        for k, target in enumerate(targets):
            mean = target[training].mean()
            for j, column in enumerate(codes):
                (table,), _ = _native.fit_codes_f64(
                    [np.ascontiguousarray(column[training])], [category_counts[j]], [target[training]], 1.0, 2
                )
                held_out = column[~training]
                expected = table[np.where(held_out == -1, len(table) - 1, held_out), 0]
                expected = np.where(np.isnan(expected), mean, expected)  # a category the training rows lack
                np.testing.assert_allclose(encoded[~training, j * 2 + k], expected, rtol=1e-12)


def test_encode_codes_writes_every_column_of_out():
    codes = [np.array([0, 2, -1, -2, 1], dtype=np.int8), np.array([1, 0, 0, -1, 1])]
    tables = [np.array([10.0, 11.0, 12.0, 13.0, 14.0]), np.array([20.0, 21.0, 22.0]), np.array([30.0, 31.0])]
    out = np.zeros((5, 4))[:, :3]  # a view whose rows are longer than its columns
    with pytest.raises(ValueError, match="same number of tables"):
        _native.encode_codes_f64(codes, tables, out)
    out = np.zeros((5, 4))
    _native.encode_codes_f64(codes, [*tables, np.array([40.0, 41.0])], out)
    np.testing.assert_array_equal(out[:, 0], [10, 12, 14, 13, 11])  # -1 and -2 count from the table's end
    expected = np.column_stack(
        [
            tables[0][codes[0]],
            tables[1][codes[0]],
            tables[2][codes[1]],
            np.array([40.0, 41.0])[codes[1]],
        ]
    )
    np.testing.assert_array_equal(out, expected)


def cross_fit(**arguments):
    """cross_fit_codes_f64 on three rows of one feature and one target, with some arguments replaced."""
    defaults = {
        "codes": [np.zeros(3, np.int64)],
        "category_counts": [1],
        "targets": [np.ones(3)],
        "folds": np.array([0, 1, 0]),
        "fold_count": 2,
        "smoothing": 1.0,
        "min_samples_leaf": 2,
        "out": np.zeros((3, 1)),
    }
    return _native.cross_fit_codes_f64(**{**defaults, **arguments})


@pytest.mark.parametrize(
    "call, error, message",
    [
        (lambda: _native.fit_codes_f64([np.array([0.0])], [1], [np.ones(1)], 1.0, 2), TypeError, "signed integers"),
        (lambda: _native.fit_codes_f64([np.array([0], np.uint8)], [1], [np.ones(1)], 1.0, 2), TypeError, "signed"),
        (lambda: _native.fit_codes_f64([np.array([[0]])], [1], [np.ones(1)], 1.0, 2), TypeError, "one-dimensional"),
        (lambda: _native.fit_codes_f64([np.arange(4)[::2]], [4], [np.ones(2)], 1.0, 2), TypeError, "C-contiguous"),
        (lambda: _native.fit_codes_f64([[0]], [1], [np.ones(1)], 1.0, 2), TypeError, "C-contiguous"),
        (lambda: _native.fit_codes_f64([np.array([0])], [1], [np.ones(1, np.float32)], 1.0, 2), TypeError, "float64"),
        (lambda: _native.fit_codes_f32([np.array([0])], [1], [np.ones(1)], 1.0, 2), TypeError, "float32"),
        (
            lambda: _native.fit_codes_f64([np.array([0, 0])], [1], [np.ones(1)], 1.0, 2),
            ValueError,
            "a target value per row",
        ),
        (lambda: _native.fit_codes_f64([], [], [np.ones(1)], 1.0, 2), ValueError, "one or more features and targets"),
        (
            lambda: _native.fit_codes_f64([np.array([0])], [1], [], 1.0, 2),
            ValueError,
            "one or more features and targets",
        ),
        (lambda: _native.fit_codes_f64([np.array([0])], [1, 2], [np.ones(1)], 1.0, 2), ValueError, "count per feature"),
        (lambda: _native.fit_codes_f64([np.array([0])], [-1], [np.ones(1)], 1.0, 2), OverflowError, "negative"),
        (lambda: _native.fit_codes_f64([np.array([0])], [1], [np.ones(1)]), TypeError, "fit_codes"),
        (lambda: cross_fit(fold_count=1), ValueError, "2 or more folds"),
        (lambda: cross_fit(category_counts=[]), ValueError, "category count per feature"),
        (lambda: cross_fit(codes=[np.zeros(2, np.int64)]), ValueError, "a code and a target value per row"),
        (lambda: cross_fit(codes=np.zeros(3, np.int64)), TypeError, "one-dimensional"),
        (lambda: cross_fit(folds=np.zeros(3)), TypeError, "folds must be an array of signed integers"),
        (lambda: cross_fit(folds=np.zeros(2, np.int64)), ValueError, "a fold and a row of out per row"),
        (lambda: cross_fit(out=np.zeros((2, 1))), ValueError, "a row of out per row"),
        (lambda: cross_fit(out=np.zeros((3, 2))), ValueError, "a column of out per feature and target"),
        (lambda: cross_fit(out=np.zeros((3, 1), np.float32)), TypeError, "float64"),
        (lambda: cross_fit(out=np.zeros(3)), TypeError, "two-dimensional"),
        (
            lambda: _native.encode_codes_f64([np.zeros(3, np.int64)], [np.ones(2)], np.zeros((3, 1), np.float32)),
            TypeError,
            "float64",
        ),
        (
            lambda: _native.encode_codes_f64([np.zeros(3, np.int64)], [np.ones(2)], np.zeros((2, 1))),
            ValueError,
            "a code per row",
        ),
        (
            lambda: _native.encode_codes_f64([np.zeros(3, np.int64)], [np.ones(2)], np.zeros(3)),
            TypeError,
            "two-dimensional",
        ),
        (
            lambda: _native.encode_codes_f64([np.array([0, 2])], [np.ones(2)], np.zeros((2, 1))),
            ValueError,
            "outside its table",
        ),
        (
            lambda: _native.encode_codes_f64([np.array([0, -3])], [np.ones(2)], np.zeros((2, 1))),
            ValueError,
            "outside its table",
        ),
    ],
    ids=lambda value: value if isinstance(value, str) else None,
)
def test_bad_arguments(call, error, message):
    with pytest.raises(error, match=message):
        call()


def test_read_only_out_is_refused():
    out = np.zeros((3, 1))
    out.setflags(write=False)
    with pytest.raises(TypeError, match="writable"):
        _native.encode_codes_f64([np.zeros(3, np.int64)], [np.ones(2)], out)
    with pytest.raises(TypeError, match="writable"):
        cross_fit(out=out)


@pytest.mark.parametrize(
    "call",
    [
        lambda: _native.fit_codes_f64([np.array([0, 3])], [3], [np.ones(2)], 1.0, 2),
        lambda: _native.fit_codes_f64([np.array([0, 1]), np.array([-2, 0], np.int8)], [3, 3], [np.ones(2)], 1.0, 2),
        lambda: cross_fit(codes=[np.array([0, 1, 5])], category_counts=[2]),
        lambda: cross_fit(codes=[np.array([0, -1, -3], np.int16)], category_counts=[2]),
        lambda: cross_fit(folds=np.array([0, 1, 2])),
        lambda: cross_fit(folds=np.array([0, 0, 0])),
    ],
    ids=[
        "code at the count",
        "code below -1 in a later feature",
        "cross-fit code",
        "cross-fit code below -1",
        "fold at the count",
        "a fold holds every row",
    ],
)
def test_codes_and_folds_out_of_range_abort_the_call(call, capfd):
    with pytest.raises(native_panic_type()):
        call()
    capfd.readouterr()  # the engine's abort report


def kfold_folds(splitter, n_rows, y):
    folds = np.full(n_rows, -1)
    for fold, (_, test) in enumerate(splitter.split(np.empty((n_rows, 0)), y)):
        folds[test] = fold
    return folds


def same_state(ours, theirs):
    """Whether two RandomStates will draw the same numbers from here on."""
    mine, other = ours.get_state(legacy=False), theirs.get_state(legacy=False)
    return (
        mine["bit_generator"] == other["bit_generator"]
        and all(np.array_equal(mine["state"][key], other["state"][key]) for key in other["state"])
        and (mine.get("has_gauss"), mine.get("gauss")) == (other.get("has_gauss"), other.get("gauss"))
    )


def random_states(seed):
    """Pairs of RandomStates that draw alike: NumPy's legacy Mersenne Twister, with a Gaussian pending and at the
    end of its block of numbers, and another bit generator."""
    pending_gaussian = [np.random.RandomState(seed) for _ in range(2)]
    for rng in pending_gaussian:
        rng.standard_normal()
    block_end = [np.random.RandomState(seed) for _ in range(2)]
    for rng in block_end:
        rng.randint(2**31, size=624 - rng.get_state()[2])
    return [pending_gaussian, block_end, [np.random.RandomState(np.random.PCG64(seed)) for _ in range(2)]]


@pytest.mark.parametrize("n_rows", [*range(1, 21), 101, 1000, 4099])
@pytest.mark.parametrize("n_splits", [2, 3, 5, 130])
def test_shuffled_kfold_draws_scikit_learns_folds(n_rows, n_splits):
    if n_splits > n_rows:
        with pytest.raises(ValueError, match="Cannot have number of splits"):
            shuffled_folds(n_splits, n_rows, None, 0)
        return
    for seed in range(15):
        expected = kfold_folds(KFold(n_splits, shuffle=True, random_state=seed), n_rows, None)
        np.testing.assert_array_equal(shuffled_folds(n_splits, n_rows, None, seed), expected)
    # A RandomState instance is drawn from as scikit-learn draws from it, and left in the same state.
    for ours, theirs in random_states(n_rows):
        np.testing.assert_array_equal(
            shuffled_folds(n_splits, n_rows, None, ours),
            kfold_folds(KFold(n_splits, shuffle=True, random_state=theirs), n_rows, None),
        )
        assert same_state(ours, theirs)


@pytest.mark.parametrize(("n_splits", "dtype"), [(2, np.int8), (128, np.int8), (129, np.int16)])
def test_folds_come_in_the_narrowest_integers(n_splits, dtype):
    y = np.arange(300) % 2
    assert shuffled_folds(n_splits, 300, None, 0).dtype == dtype
    assert shuffled_folds(n_splits, 300, y, 0).dtype == dtype


def test_folds_drawn_from_numpys_global_random_state():
    # random_state=None draws from NumPy's global RandomState and leaves it where scikit-learn leaves it.
    np.random.seed(11)  # noqa: NPY002
    expected = kfold_folds(KFold(4, shuffle=True, random_state=None), 50, None)
    after = np.random.get_state(legacy=False)  # noqa: NPY002
    np.random.seed(11)  # noqa: NPY002
    np.testing.assert_array_equal(shuffled_folds(4, 50, None, None), expected)
    now = np.random.get_state(legacy=False)  # noqa: NPY002
    np.testing.assert_array_equal(now["state"]["key"], after["state"]["key"])
    assert now["state"]["pos"] == after["state"]["pos"]


@pytest.mark.parametrize(
    ("key", "position", "values", "error", "message"),
    [
        (np.zeros(623, dtype=np.uint32), 0, np.arange(5), TypeError, "key must be an array of 624 uint32"),
        (np.zeros(624, dtype=np.int32), 0, np.arange(5), TypeError, "key must be an array of 624 uint32"),
        (np.zeros(624, dtype=np.uint32), 625, np.arange(5), ValueError, "position must be at most 624"),
        (np.zeros(624, dtype=np.uint32), -1, np.arange(5), OverflowError, "negative"),
        (np.zeros(624, dtype=np.uint32), 0, np.arange(5)[::2], TypeError, "values must be a writable C-contiguous"),
        (np.zeros(624, dtype=np.uint32), 0, np.zeros((2, 2)), TypeError, "values must be a one-dimensional array"),
        (np.zeros(624, dtype=np.uint32), 0, np.zeros(3, dtype="V3"), TypeError, "values must be an array of 1, 2"),
    ],
    ids=["short key", "signed key", "position past the key", "negative position", "strided", "matrix", "3-byte"],
)
@pytest.mark.parametrize("permute", [_native.shuffle, _native.scatter_shuffled])
def test_shuffles_check_their_arguments(permute, key, position, values, error, message):
    with pytest.raises(error, match=message):
        permute(key, position, values)


def test_shuffles_leave_read_only_values_alone():
    values = np.arange(5)
    values.flags.writeable = False
    with pytest.raises(TypeError, match="values must be a writable"):
        _native.shuffle(np.zeros(624, dtype=np.uint32), 0, values)
    np.testing.assert_array_equal(values, np.arange(5))


def test_threads_sharing_a_random_state_draw_one_after_another():
    shared, serial = np.random.RandomState(8), np.random.RandomState(8)
    n_threads, n_rows = 8, 50_000
    expected = [kfold_folds(KFold(5, shuffle=True, random_state=serial), n_rows, None) for _ in range(n_threads)]
    start = threading.Barrier(n_threads)
    drawn = []

    def draw():
        start.wait()
        drawn.append(shuffled_folds(5, n_rows, None, shared))

    threads = [threading.Thread(target=draw) for _ in range(n_threads)]
    for thread in threads:
        thread.start()
    for thread in threads:
        thread.join()
    assert sorted(folds.tobytes() for folds in drawn) == sorted(folds.astype(np.int8).tobytes() for folds in expected)
    assert same_state(shared, serial)


def outcome_with_warnings(draw):
    """What draw() returns, or its ValueError's message, and the messages of the warnings it gave."""
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        try:
            outcome = draw()
        except ValueError as error:
            outcome = str(error)
    return outcome, [str(warning.message) for warning in caught]


@pytest.mark.parametrize(
    "shares",
    [[0.5, 0.5], [0.9, 0.1], [0.98, 0.02], [0.2, 0.3, 0.5], [0.6, 0.3, 0.08, 0.02], [1 / 12] * 12],
    ids=["balanced", "skewed", "rare class", "three classes", "four classes", "twelve classes"],
)
@pytest.mark.parametrize("n_rows", [6, 40, 1000])
@pytest.mark.parametrize("n_splits", [2, 5])
def test_shuffled_stratified_kfold_draws_scikit_learns_folds(shares, n_rows, n_splits):
    labels = np.array([f"class {i}" for i in range(len(shares))])
    for seed in range(8):
        y = np.random.default_rng(seed).choice(labels, size=n_rows, p=shares)
        strata = np.unique(y, return_inverse=True)[1]
        outcomes = [
            outcome_with_warnings(
                lambda: kfold_folds(StratifiedKFold(n_splits, shuffle=True, random_state=seed), n_rows, y)  # noqa: B023
            ),
            outcome_with_warnings(lambda: shuffled_folds(n_splits, n_rows, strata, seed)),  # noqa: B023
        ]
        (expected, expected_warnings), (drawn, drawn_warnings) = outcomes
        assert drawn_warnings == expected_warnings
        if isinstance(expected, str):
            assert drawn == expected
        else:
            np.testing.assert_array_equal(drawn, expected)


def test_stratified_folds_from_a_random_state_instance():
    y = np.random.default_rng(1).choice([0, 1, 2], size=500, p=[0.7, 0.2, 0.1])
    for ours, theirs in random_states(9):
        np.testing.assert_array_equal(
            shuffled_folds(5, 500, y, ours),
            kfold_folds(StratifiedKFold(5, shuffle=True, random_state=theirs), 500, y),
        )
        assert same_state(ours, theirs)


def small_frame():
    rng = np.random.default_rng(2)
    frame = pd.DataFrame({"a": rng.choice(["x", "y", "z", None], size=200), "b": rng.integers(0, 5, size=200)})
    return frame, rng.normal(size=200)


def test_transform_follows_policies_and_refits_changed_after_fitting():
    frame, y = small_frame()
    unseen = pd.DataFrame({"a": ["w", None], "b": [9, 1]})
    encoder = TargetEncoder(cv=None).fit(frame, y)
    first = encoder.transform(unseen)
    encoder.set_params(handle_unknown="return_nan")
    assert np.isnan(encoder.transform(unseen)[0]).all()
    encoder.set_params(handle_unknown="value")
    np.testing.assert_array_equal(encoder.transform(unseen), first)
    encoder.fit(frame, -y)
    np.testing.assert_array_equal(encoder.transform(frame), TargetEncoder(cv=None).fit(frame, -y).transform(frame))


def test_transform_state_is_not_pickled_and_is_rebuilt():
    frame, y = small_frame()
    encoder = TargetEncoder(cv=None).fit(frame, y)
    before = encoder.__dict__.copy()
    expected = encoder.transform(frame)
    assert encoder.__dict__.keys() == before.keys()
    restored = pickle.loads(pickle.dumps(encoder))
    assert restored.__dict__.keys() == before.keys()
    np.testing.assert_array_equal(restored.transform(frame), expected)


def test_concurrent_transforms_agree():
    frame, y = small_frame()
    big = pd.concat([frame] * 500, ignore_index=True)
    encoder = TargetEncoder(cv=None).fit(frame, y)
    expected = encoder.transform(big)
    results = [None] * 4

    def transform(index):
        results[index] = encoder.transform(big)

    threads = [threading.Thread(target=transform, args=(index,)) for index in range(4)]
    for thread in threads:
        thread.start()
    for thread in threads:
        thread.join(timeout=60)
    for result in results:
        np.testing.assert_array_equal(result, expected)
