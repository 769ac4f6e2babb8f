"""A Dask fit builds the in-memory fit's state; Dask transforms are lazy and give the in-memory answers."""

from __future__ import annotations

import pickle
import warnings

import numpy as np
import pandas as pd
import pytest
from cluster_data import FEATURES, encoding_bound, frame, to_dask

from zelvane_sklearn import TargetEncoder

dd = pytest.importorskip("dask.dataframe")
da = pytest.importorskip("dask.array")


def shown(values) -> list[str]:
    return [repr(value) for value in np.asarray(values, dtype=object).tolist()]


def assert_same_state(dask_fit: TargetEncoder, memory_fit: TargetEncoder, exact: bool) -> None:
    assert dask_fit.target_type_ == memory_fit.target_type_
    assert dask_fit.n_features_in_ == memory_fit.n_features_in_
    assert shown(getattr(dask_fit, "feature_names_in_", [])) == shown(getattr(memory_fit, "feature_names_in_", []))
    assert shown(getattr(dask_fit, "classes_", [])) == shown(getattr(memory_fit, "classes_", []))
    assert dask_fit._missing_seen == memory_fit._missing_seen
    for dask_categories, memory_categories in zip(dask_fit.categories_, memory_fit.categories_):
        assert shown(dask_categories) == shown(memory_categories)
    assert len(dask_fit.encodings_) == len(memory_fit.encodings_)
    for dask_encodings, memory_encodings in zip(dask_fit.encodings_, memory_fit.encodings_):
        assert dask_encodings.dtype == memory_encodings.dtype
        if exact:
            np.testing.assert_array_equal(dask_encodings, memory_encodings)
        else:
            np.testing.assert_allclose(
                dask_encodings, memory_encodings, rtol=1e-4 if dask_encodings.dtype == np.float32 else 1e-12
            )
    np.testing.assert_allclose(dask_fit.target_mean_, memory_fit.target_mean_, rtol=1e-5, atol=0)


# Sums of class indicators are whole numbers, exact in any order, so class targets fit bit for bit.
@pytest.mark.parametrize(
    ("target", "dtype", "unknown", "missing", "exact"),
    [
        ("continuous", np.float64, "value", "value", False),
        ("continuous", np.float32, "return_nan", "return_nan", False),
        ("binary", np.float64, "value", "return_nan", True),
        ("binary", np.float32, "return_nan", "value", True),
        ("multiclass", np.float64, "return_nan", "value", True),
        ("multiclass", np.float32, "value", "return_nan", True),
    ],
)
def test_fit_and_transform_are_the_in_memory_ones(client, target, dtype, unknown, missing, exact):
    data = frame()
    encoder = TargetEncoder(handle_unknown=unknown, handle_missing=missing, dtype=dtype)
    memory_fit = encoder.fit(data[FEATURES], data[target])
    memory_fit = pickle.loads(pickle.dumps(memory_fit))
    ddf = to_dask(data)
    dask_fit = TargetEncoder(handle_unknown=unknown, handle_missing=missing, dtype=dtype).fit(
        ddf[FEATURES], ddf[target]
    )
    assert_same_state(dask_fit, memory_fit, exact)
    # New data with unseen categories and missing values everywhere.
    unseen = frame(seed=7, rows=500)
    unseen.loc[::9, "city"] = "nowhere"
    unseen.loc[::11, "code"] = 10_000
    unseen.loc[::13, "city"] = None
    lazy = dask_fit.transform(to_dask(unseen, 3)[FEATURES])
    assert isinstance(lazy, dd.DataFrame)
    assert list(lazy.columns) == list(dask_fit.get_feature_names_out())
    computed = lazy.compute()
    assert computed.index.equals(unseen.index)
    expected = memory_fit.transform(unseen[FEATURES])
    np.testing.assert_allclose(computed.to_numpy(), expected, rtol=0 if exact else 1e-4, equal_nan=True)
    # The fitted estimator is the ordinary one: it pickles and encodes in-memory data.
    restored = pickle.loads(pickle.dumps(dask_fit))
    np.testing.assert_array_equal(restored.transform(unseen[FEATURES]), computed.to_numpy())


def test_one_partition_fits_bit_for_bit(client):
    data = frame()
    ddf = to_dask(data, partitions=1)
    dask_fit = TargetEncoder().fit(ddf[FEATURES], ddf["continuous"])
    assert_same_state(dask_fit, TargetEncoder().fit(data[FEATURES], data["continuous"]), exact=True)
    assert dask_fit.target_mean_ == TargetEncoder().fit(data[FEATURES], data["continuous"]).target_mean_


@pytest.mark.parametrize("dtype", [np.float64, np.float32])
@pytest.mark.parametrize(("smoothing", "min_samples_leaf"), [(1.0, 2), (0.25, 200)])
def test_continuous_encodings_are_within_the_rounding_bound(client, dtype, smoothing, min_samples_leaf):
    # Mixed signs and a large offset: the sums cancel, where summing in another order shows most.
    data = frame(seed=3, rows=20_000)
    data["continuous"] = (data["continuous"] - 3.0) * 1e3 + 1e-3
    partitions = 13
    ddf = to_dask(data, partitions)
    encoder = TargetEncoder(smoothing, min_samples_leaf, target_type="continuous", dtype=dtype)
    dask_fit = encoder.fit(ddf[["code"]], ddf["continuous"])
    memory_fit = TargetEncoder(smoothing, min_samples_leaf, target_type="continuous", dtype=dtype).fit(
        data[["code"]], data["continuous"]
    )
    assert shown(dask_fit.categories_[0]) == shown(memory_fit.categories_[0])
    lengths = ddf.map_partitions(len).compute().to_numpy()
    part_of_rows = np.repeat(np.arange(partitions), lengths)
    values = data["continuous"].to_numpy().astype(dtype)
    codes = data["code"].to_numpy()
    unit = np.finfo(dtype).eps / 2
    for category, dask_value, memory_value in zip(
        dask_fit.categories_[0], dask_fit.encodings_[0], memory_fit.encodings_[0]
    ):
        bound = encoding_bound(values, codes, part_of_rows, category, unit, smoothing, min_samples_leaf)
        assert abs(float(dask_value) - float(memory_value)) <= bound, category


@pytest.mark.parametrize("output", ["default", "pandas"])
def test_dask_array_input(client, output):
    data = frame()
    matrix = data[["code", "size"]].to_numpy()
    X = da.from_array(matrix, chunks=(700, 1))
    y = da.from_array(data["binary"].to_numpy(), chunks=500)  # rechunked to X's rows
    encoder = TargetEncoder().set_output(transform=output)
    dask_fit = encoder.fit(X, y)
    memory_fit = TargetEncoder().fit(matrix, data["binary"].to_numpy())
    assert_same_state(dask_fit, memory_fit, exact=True)
    lazy = dask_fit.transform(X)
    assert isinstance(lazy, dd.DataFrame if output == "pandas" else da.Array)
    if output == "pandas":
        assert list(lazy.columns) == ["x0", "x1"]
    np.testing.assert_array_equal(np.asarray(lazy.compute()), memory_fit.transform(matrix))


def test_transform_is_lazy_and_keeps_the_state_it_was_given(client):
    data = frame()
    ddf = to_dask(data)
    encoder = TargetEncoder().fit(ddf[FEATURES], ddf["binary"])
    lazy = encoder.transform(ddf[FEATURES])
    before = encoder.transform(data[FEATURES])
    encoder.fit(data[FEATURES], data["multiclass"])  # refitted before the lazy result is computed
    np.testing.assert_array_equal(lazy.compute().to_numpy(), before)


def test_pandas_output_follows_set_output(client):
    data = frame()
    ddf = to_dask(data)
    encoder = TargetEncoder().set_output(transform="pandas").fit(ddf[FEATURES], ddf["multiclass"])
    lazy = encoder.transform(ddf[FEATURES])
    assert list(lazy.columns) == list(encoder.get_feature_names_out())
    assert (lazy.dtypes == np.float64).all()
    pd.testing.assert_frame_equal(lazy.compute(), encoder.transform(data[FEATURES]))
    with pytest.raises(ValueError, match="no Dask counterpart"):
        encoder.set_output(transform="polars").transform(ddf[FEATURES])


# Targets whose type only all partitions together show.
INFERRED = [
    ("whole floats, then fractions", np.concatenate([np.arange(1500) % 3, np.arange(1500) * 0.5]).astype(float)),
    ("two whole floats", (np.arange(3000) % 2 * 5).astype(float)),
    ("a third class in the last partition only", np.where(np.arange(3000) < 2990, np.arange(3000) % 2, 7)),
    ("booleans", np.arange(3000) % 3 == 0),
    ("labels", np.where(np.arange(3000) % 3 == 0, "cat", np.where(np.arange(3000) % 3 == 1, "dog", "eel"))),
]


@pytest.mark.parametrize("target", [case[1] for case in INFERRED], ids=[case[0] for case in INFERRED])
def test_target_type_is_inferred_from_every_partition(client, target):
    data = frame().assign(target=target)
    ddf = to_dask(data)
    dask_fit = TargetEncoder().fit(ddf[FEATURES], ddf["target"])
    memory_fit = TargetEncoder().fit(data[FEATURES], data["target"])
    assert_same_state(dask_fit, memory_fit, exact=dask_fit.target_type_ != "continuous")


def parquet_files(directory, parts):
    """The parts written as Parquet files, one each, and read back as one Dask DataFrame."""
    for index, part in enumerate(parts):
        part.to_parquet(directory / f"part{index}.parquet")
    return dd.read_parquet(directory)


# Read apart, the features come in one partition per file and the target alone in fewer, larger ones.
@pytest.mark.parametrize("cv", [None, 3])
def test_features_and_target_read_from_the_same_files_are_partitioned_alike(client, tmp_path, cv):
    pytest.importorskip("pyarrow")
    from dask import delayed

    features = ["city", "code", "size"]
    data = frame()[[*features, "continuous"]]
    parts = [data.iloc[rows] for rows in np.array_split(np.arange(len(data)), 6)]
    files = parquet_files(tmp_path, parts)
    assert len(files[features].to_delayed()) != len(files["continuous"].to_delayed())
    encoder = TargetEncoder(cv=cv, random_state=0)
    encoded = encoder.fit_transform(files[features], files["continuous"]).compute()
    memory_fit = TargetEncoder().fit(data[features], data["continuous"])
    assert_same_state(encoder, memory_fit, exact=False)
    assert_same_state(TargetEncoder().fit(files[features], files["continuous"]), memory_fit, exact=False)
    # The same partitions given in memory: the same folds, so the same encodings.
    in_memory = dd.from_delayed([delayed(part) for part in parts], meta=data.iloc[:0])
    expected = TargetEncoder(cv=cv, random_state=0).fit_transform(in_memory[features], in_memory["continuous"])
    np.testing.assert_allclose(encoded.to_numpy(), expected.compute().to_numpy(), rtol=1e-12)


def many_categories(first: int, rows: int) -> pd.DataFrame:
    """rows of a feature whose every row has its own category, from row first on."""
    numbers = np.arange(first, first + rows)
    return pd.DataFrame({"id": [f"customer-{i}" for i in numbers], "target": numbers % 7 * 0.5}, index=numbers)


@pytest.mark.parametrize("cv", [None, 3])
def test_the_fitted_state_is_sent_to_the_workers_outside_the_graph(client, cv):
    import dask

    rows = 40_000
    data = many_categories(0, rows)
    ddf = dd.from_map(many_categories, range(0, rows, 5000), rows=5000)  # made on the workers, not in the graph
    encoder = TargetEncoder(cv=cv, random_state=0)
    expected = encoder.fit_transform(data[["id"]], data["target"])
    state = len(pickle.dumps(encoder))
    # A graph as large as the state warns; each partition's task copying it would be several times larger.
    threshold = {"distributed.admin.large-graph-warning-threshold": f"{state // 2}B"}
    with dask.config.set(threshold), warnings.catch_warnings():
        warnings.simplefilter("error")
        if cv is None:
            encoded = encoder.fit(ddf[["id"]], ddf["target"]).transform(ddf[["id"]]).compute()
            np.testing.assert_array_equal(encoded.to_numpy(), expected)
        else:
            encoded = TargetEncoder(cv=cv, random_state=0).fit_transform(ddf[["id"]], ddf["target"]).compute()
            assert encoded.shape == (rows, 1)
