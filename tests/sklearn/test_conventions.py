"""Parameters, names, output containers, persistence, threads and bad input."""

from __future__ import annotations

import copy
import io
import pickle
from concurrent.futures import ThreadPoolExecutor

import joblib
import numpy as np
import pandas as pd
import polars as pl
import pytest
from sklearn.base import clone
from sklearn.compose import ColumnTransformer
from sklearn.exceptions import NotFittedError
from sklearn.linear_model import LogisticRegression
from sklearn.model_selection import GridSearchCV, cross_val_score
from sklearn.pipeline import Pipeline
from sklearn.preprocessing import StandardScaler

from zelvane_sklearn import TargetEncoder


@pytest.fixture(scope="module")
def flights():
    rng = np.random.default_rng(0)
    rows = 2000
    frame = pd.DataFrame(
        {
            "carrier": rng.choice(["AA", "B6", "DL", "UA", "WN"], size=rows).astype(object),
            "origin": pd.Categorical(rng.choice(["EWR", "JFK", "LGA"], size=rows)),
            "tailnum": rng.choice([f"N{i:03d}" for i in range(300)], size=rows).astype(object),
            "distance": rng.normal(1000, 300, size=rows),
        }
    )
    frame.loc[rng.random(rows) < 0.05, "tailnum"] = None
    late = (frame["carrier"].isin(["B6", "UA"]).to_numpy() ^ (rng.random(rows) < 0.2)).astype(int)
    return frame, late


def test_parameters_round_trip_through_clone():
    encoder = TargetEncoder(3.0, 5, target_type="binary", cv=None, random_state=4, handle_unknown="error")
    assert clone(encoder).get_params() == encoder.get_params()
    assert encoder.set_params(dtype=np.float32).dtype is np.float32


@pytest.mark.parametrize(
    ("params", "message"),
    [
        ({"smoothing": -1.0}, "smoothing"),
        ({"smoothing": float("nan")}, "smoothing"),
        ({"smoothing": "1"}, "smoothing"),
        ({"min_samples_leaf": -1}, "min_samples_leaf"),
        ({"min_samples_leaf": 2.5}, "min_samples_leaf"),
        ({"target_type": "ordinal"}, "target_type"),
        ({"handle_unknown": "ignore"}, "handle_unknown"),
        ({"handle_missing": None}, "handle_missing"),
        ({"cv": 1}, "cv"),
        ({"cv": "five"}, "cv"),
        ({"dtype": np.int64}, "dtype"),
        ({"dtype": "not a dtype"}, "dtype"),
    ],
)
def test_bad_parameters(params, message):
    with pytest.raises(ValueError, match=message):
        TargetEncoder(**params).fit(np.array([[1], [2], [1], [2]]), [0.5, 1.5, 2.0, 0.25])


@pytest.mark.parametrize(
    ("X", "error", "message"),
    [
        (np.array(["a", "b"]), ValueError, "2-dimensional"),
        (np.empty((0, 2)), ValueError, "0 sample"),
        (np.empty((2, 0)), ValueError, "0 feature"),
        (np.array([[1 + 2j], [2]]), ValueError, "Complex"),
        (pd.DataFrame({"c": np.array([1 + 2j, 2])}), ValueError, "Complex"),
        (np.array([["2020-01-01"], ["2021-01-01"]], dtype="datetime64[D]"), TypeError, "not supported"),
        (pl.DataFrame({"d": [[1], [2]]}), TypeError, "not supported"),
    ],
)
def test_bad_input(X, error, message):
    with pytest.raises(error, match=message):
        TargetEncoder().fit(X, [0.5, 1.5][: max(len(X), 1)])


def test_not_fitted():
    with pytest.raises(NotFittedError):
        TargetEncoder().transform(np.array([[1]]))


def test_features_must_match_fit(flights):
    frame, late = flights
    encoder = TargetEncoder().fit(frame, late)
    with pytest.raises(ValueError, match="feature names"):
        encoder.transform(frame[list(reversed(frame.columns))])
    with pytest.raises(ValueError, match="missing:\n- distance"):
        encoder.transform(frame.iloc[:, :2])
    array_fitted = TargetEncoder().fit(frame.to_numpy(), late)
    with pytest.raises(ValueError, match="features"):
        array_fitted.transform(frame.to_numpy()[:, :3])


@pytest.mark.parametrize("container", ["pandas", "polars"])
def test_output_containers(flights, container):
    frame, late = flights
    encoder = TargetEncoder(random_state=0).set_output(transform=container)
    crossed = encoder.fit_transform(frame, late)
    encoded = encoder.transform(frame)
    for output in (crossed, encoded):
        assert list(output.columns) == list(frame.columns)
        assert output.shape == frame.shape
    plain = TargetEncoder(random_state=0)
    np.testing.assert_array_equal(np.asarray(crossed), plain.fit_transform(frame, late))
    np.testing.assert_array_equal(np.asarray(encoded), plain.transform(frame))


def test_feature_names_out(flights):
    frame, late = flights
    encoder = TargetEncoder().fit(frame, late)
    np.testing.assert_array_equal(encoder.get_feature_names_out(), frame.columns)
    np.testing.assert_array_equal(encoder.feature_names_in_, frame.columns)
    assert encoder.n_features_in_ == 4
    unnamed = TargetEncoder().fit(frame.to_numpy(), late)
    np.testing.assert_array_equal(unnamed.get_feature_names_out(), ["x0", "x1", "x2", "x3"])
    with pytest.raises(ValueError, match="feature_names_in_"):
        encoder.get_feature_names_out(["a", "b", "c", "d"])


def skops_round_trip(encoder):
    skops_io = pytest.importorskip("skops.io")
    dumped = skops_io.dumps(encoder)
    return skops_io.loads(dumped, trusted=skops_io.get_untrusted_types(data=dumped))


def joblib_round_trip(encoder):
    buffer = io.BytesIO()
    joblib.dump(encoder, buffer)
    buffer.seek(0)
    return joblib.load(buffer)


@pytest.mark.parametrize(
    "round_trip",
    [lambda e: pickle.loads(pickle.dumps(e)), joblib_round_trip, copy.deepcopy, skops_round_trip],
    ids=["pickle", "joblib", "deepcopy", "skops"],
)
@pytest.mark.parametrize("target", ["binary", "multiclass"])
def test_persistence(flights, round_trip, target):
    frame, late = flights
    y = late if target == "binary" else late + (frame["distance"] > 1000).to_numpy()
    encoder = TargetEncoder(handle_unknown="return_nan", random_state=0).fit(frame, y)
    later = frame.copy()
    later.loc[:5, "tailnum"] = "unseen"
    restored = round_trip(encoder)
    np.testing.assert_array_equal(restored.transform(later), encoder.transform(later))
    assert restored.get_params() == encoder.get_params()


def test_fitted_state_is_plain(flights):
    frame, late = flights
    encoder = TargetEncoder().fit(frame, late)
    fitted = {name: value for name, value in vars(encoder).items() if name.endswith("_") or name.startswith("_")}
    plain = (np.ndarray, np.generic, str, int, float, bool, type(None))

    def is_plain(value):
        if isinstance(value, (list, tuple)):
            return all(is_plain(item) for item in value)
        return isinstance(value, plain) and (
            not isinstance(value, np.ndarray) or value.dtype != object or all(isinstance(item, plain) for item in value)
        )

    assert fitted
    assert all(is_plain(value) for value in fitted.values()), fitted


def test_transform_from_several_threads(flights):
    frame, late = flights
    encoder = TargetEncoder().fit(frame, late)
    pieces = [frame.iloc[start : start + 250] for start in range(0, len(frame), 250)] * 4
    expected = [encoder.transform(piece) for piece in pieces]
    with ThreadPoolExecutor(8) as pool:
        results = list(pool.map(encoder.transform, pieces))
    for got, want in zip(results, expected):
        np.testing.assert_array_equal(got, want)


@pytest.mark.parametrize("frame_type", [pd.DataFrame, pl.DataFrame])
def test_refits_look_up_their_own_categories(frame_type):
    # Each fit's categories are new arrays, often at an address a dropped fit's had.
    encoder = TargetEncoder(target_type="continuous", handle_unknown="return_nan", cv=None)
    for shift in range(20):
        fitted = [f"v{shift + i}" for i in range(3)]
        encoder.fit(frame_type({"f": fitted * 2}), [0.0, 1.0, 2.0, 1.0, 2.0, 3.0])
        encoded = encoder.transform(frame_type({"f": [f"v{shift + 2}", f"v{shift - 1}", f"v{shift}"]}))
        np.testing.assert_array_equal(np.isnan(encoded[:, 0]), [False, True, False])
        assert encoded[0, 0] > encoded[2, 0]


def test_in_pipelines_and_searches(flights):
    frame, late = flights
    encode = ColumnTransformer(
        [("target", TargetEncoder(random_state=0), ["carrier", "origin", "tailnum"])], remainder=StandardScaler()
    )
    pipeline = Pipeline([("encode", encode), ("classify", LogisticRegression())])
    scores = cross_val_score(pipeline, frame, late, cv=3, scoring="roc_auc")
    assert scores.min() > 0.7
    search = GridSearchCV(pipeline, {"encode__target__min_samples_leaf": [1, 20]}, cv=3).fit(frame, late)
    assert search.best_params_["encode__target__min_samples_leaf"] in (1, 20)
    assert search.predict(frame.iloc[:10]).shape == (10,)
