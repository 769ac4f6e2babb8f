"""The cross-fitted fit_transform on Dask: folds drawn per row from (random_state, partition), leave-fold-out."""

from __future__ import annotations

import numpy as np
import pandas as pd
import pytest
from cluster_data import FEATURES, frame, to_dask
from sklearn.model_selection import KFold

from zelvane_sklearn import TargetEncoder, _native

pytest.importorskip("dask.dataframe")


def documented_folds(lengths, cv, seed):
    """Each row's fold as the README describes it: a generator seeded by (random_state, partition index)."""
    return np.concatenate(
        [np.random.default_rng([seed, index]).integers(cv, size=length) for index, length in enumerate(lengths)]
    )


def in_memory_cross_fit(data, target, folds, cv, missing_is_nan, features=FEATURES):
    """The in-memory cross-fit of the native module on the same folds, feature by feature."""
    columns = []
    for feature in features:
        codes, _ = pd.factorize(data[feature], use_na_sentinel=False)
        encoded = np.empty(len(codes))
        _native.cross_fit_codes_f64([codes], [int(codes.max()) + 1], [target], folds, cv, 1.0, 2, encoded[:, None])
        if missing_is_nan:
            encoded[data[feature].isna().to_numpy()] = np.nan
        columns.append(encoded)
    return np.column_stack(columns)


@pytest.mark.parametrize(
    ("target", "missing"), [("binary", "value"), ("binary", "return_nan"), ("continuous", "value")]
)
def test_each_fold_is_encoded_by_the_other_folds(client, target, missing):
    data = frame()
    ddf = to_dask(data)
    cv, seed = 4, 17
    encoder = TargetEncoder(cv=cv, random_state=seed, handle_missing=missing)
    encoded = encoder.fit_transform(ddf[FEATURES], ddf[target]).compute().to_numpy()
    lengths = ddf.map_partitions(len).compute().to_numpy()
    numeric = (data[target] == "yes").to_numpy(np.float64) if target == "binary" else data[target].to_numpy()
    expected = in_memory_cross_fit(data, numeric, documented_folds(lengths, cv, seed), cv, missing == "return_nan")
    if target == "binary":  # sums of zeros and ones are exact in any order
        np.testing.assert_array_equal(encoded, expected)
    else:
        np.testing.assert_allclose(encoded, expected, rtol=1e-12)


def test_dask_arrays_draw_folds_per_block(client):
    da = pytest.importorskip("dask.array")
    data = frame()
    features = ["code", "size"]
    X = da.from_array(data[features].to_numpy(), chunks=(800, 1))
    y = da.from_array((data["binary"] == "yes").to_numpy(np.float64), chunks=800)
    encoded = TargetEncoder(cv=3, random_state=5).fit_transform(X, y).compute()
    folds = documented_folds(X.chunks[0], 3, 5)
    expected = in_memory_cross_fit(data, y.compute(), folds, 3, False, features)
    np.testing.assert_array_equal(encoded, expected)


def test_folds_are_reproducible_and_leak_free(client):
    data = frame()
    ddf = to_dask(data)
    encoder = TargetEncoder(cv=5, random_state=3)
    first = encoder.fit_transform(ddf[FEATURES], ddf["binary"]).compute()
    again = TargetEncoder(cv=5, random_state=3).fit_transform(ddf[FEATURES], ddf["binary"]).compute()
    pd.testing.assert_frame_equal(first, again)
    other_seed = TargetEncoder(cv=5, random_state=4).fit_transform(ddf[FEATURES], ddf["binary"]).compute()
    assert not np.array_equal(first.to_numpy(), other_seed.to_numpy())
    # A row's own label never reaches its encoding.
    row = 1234
    flipped = data.copy()
    flipped.loc[row, "binary"] = "no" if data.loc[row, "binary"] == "yes" else "yes"
    changed = TargetEncoder(cv=5, random_state=3).fit_transform(to_dask(flipped)[FEATURES], to_dask(flipped)["binary"])
    changed = changed.compute()
    pd.testing.assert_series_equal(changed.loc[row], first.loc[row])
    assert not np.array_equal(changed.to_numpy(), first.to_numpy())


def test_fit_transform_fits_as_fit_does(client):
    data = frame()
    ddf = to_dask(data)
    cross_fitted = TargetEncoder(cv=3, random_state=0)
    cross_fitted.fit_transform(ddf[FEATURES], ddf["multiclass"]).compute()
    fitted = TargetEncoder().fit(ddf[FEATURES], ddf["multiclass"])
    for one, other in zip(cross_fitted.encodings_, fitted.encodings_):
        np.testing.assert_array_equal(one, other)
    without_folds = TargetEncoder(cv=None).fit_transform(ddf[FEATURES], ddf["multiclass"]).compute()
    np.testing.assert_array_equal(without_folds.to_numpy(), fitted.transform(data[FEATURES]))


@pytest.mark.parametrize(
    ("settings", "message"),
    [
        ({"cv": KFold(3)}, "cv must be an integer or None for Dask collections"),
        ({"cv": [(np.arange(10), np.arange(10, 20))]}, "cv must be an integer or None for Dask collections"),
        ({"cv": 1}, "cv must be at least 2 folds"),
    ],
)
def test_cv_that_indexes_rows_in_memory_is_refused(client, settings, message):
    ddf = to_dask(frame())
    with pytest.raises(ValueError, match=message):
        TargetEncoder(**settings).fit_transform(ddf[FEATURES], ddf["binary"])


def test_groups_are_refused(client):
    ddf = to_dask(frame())
    with pytest.raises(ValueError, match="groups cannot be used with Dask collections"):
        TargetEncoder().fit_transform(ddf[FEATURES], ddf["binary"], groups=np.zeros(len(frame())))
