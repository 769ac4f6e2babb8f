"""Bad input fails on Dask as in memory; a worker lost in the middle of a fit changes nothing; Dask stays optional."""

from __future__ import annotations

import os
import signal
import subprocess
import sys
import threading
import time

import numpy as np
import pytest
from cluster_data import FEATURES, frame, to_dask

from zelvane_sklearn import TargetEncoder

dd = pytest.importorskip("dask.dataframe")
da = pytest.importorskip("dask.array")


def failure(call):
    with pytest.raises(Exception) as raised:  # noqa: PT011 - any failure, compared below
        call()
    return type(raised.value), str(raised.value)


def with_column(data, name, values):
    changed = data.copy()
    changed[name] = values
    return changed


def small():
    return frame(rows=200)


# (name, encoder settings, the frame to fit on, its target column)
FIT_FAILURES = [
    (
        "NaN target",
        {},
        lambda: with_column(small(), "continuous", np.where(np.arange(200) == 150, np.nan, 1.5)),
        "continuous",
    ),
    (
        "infinite continuous target",
        {"target_type": "continuous"},
        lambda: with_column(small(), "continuous", np.inf),
        "continuous",
    ),
    ("text as continuous", {"target_type": "continuous"}, small, "binary"),
    ("three classes as binary", {"target_type": "binary"}, small, "multiclass"),
    ("one class as multiclass", {"target_type": "multiclass"}, lambda: with_column(small(), "binary", "yes"), "binary"),
    ("missing values refused", {"handle_missing": "error"}, small, "binary"),
    ("bad smoothing", {"smoothing": -1.0}, small, "binary"),
    ("bad policy", {"handle_unknown": "ignore"}, small, "binary"),
    ("complex feature", {}, lambda: with_column(small(), "size", np.ones(200) * 1j), "binary"),
]


@pytest.mark.parametrize(
    ("settings", "make", "target"), [case[1:] for case in FIT_FAILURES], ids=[case[0] for case in FIT_FAILURES]
)
def test_fit_fails_as_in_memory(client, settings, make, target):
    data = make()
    ddf = to_dask(data, 4)
    expected = failure(lambda: TargetEncoder(**settings).fit(data[FEATURES], data[target]))
    assert failure(lambda: TargetEncoder(**settings).fit(ddf[FEATURES], ddf[target])) == expected
    assert failure(lambda: TargetEncoder(**settings).fit_transform(ddf[FEATURES], ddf[target]).compute()) == expected


def without_missing():
    return small().fillna({"size": 1.0})


# (name, encoder settings, the frame to fit on, the frame to transform)
TRANSFORM_FAILURES = [
    ("unseen category refused", {"handle_unknown": "error"}, small, lambda: with_column(small(), "city", "atlantis")),
    ("missing value refused", {"handle_missing": "error"}, without_missing, small),
    ("a feature short", {}, small, lambda: small()[FEATURES[:3]]),
    ("a feature renamed", {}, small, lambda: small()[FEATURES].rename(columns={"code": "postcode"})),
]


@pytest.mark.parametrize(
    ("settings", "fit_on", "new"),
    [case[1:] for case in TRANSFORM_FAILURES],
    ids=[case[0] for case in TRANSFORM_FAILURES],
)
def test_transform_fails_as_in_memory(client, settings, fit_on, new):
    data, unseen = fit_on(), new()
    columns = [column for column in unseen.columns if column not in ("continuous", "binary", "multiclass")]
    memory_fit = TargetEncoder(**settings).fit(data[FEATURES], data["binary"])
    dask_fit = TargetEncoder(**settings).fit(to_dask(data, 4)[FEATURES], to_dask(data, 4)["binary"])
    expected = failure(lambda: memory_fit.transform(unseen[columns]))
    assert failure(lambda: dask_fit.transform(to_dask(unseen, 3)[columns]).compute()) == expected


def test_mismatched_inputs_are_named(client):
    data = small()
    ddf = to_dask(data, 4)
    memory_lengths = failure(lambda: TargetEncoder().fit(data[FEATURES], data["binary"][:150]))
    shorter_y = da.from_array(data["binary"].to_numpy()[:150], chunks=50)
    X = da.from_array(data[["code"]].to_numpy(), chunks=50)
    assert failure(lambda: TargetEncoder().fit(X, shorter_y)) == memory_lengths
    mismatches = [
        (lambda: TargetEncoder().fit(ddf[FEATURES], data["binary"]), TypeError, "so y must be one too"),
        (lambda: TargetEncoder().fit(data[FEATURES], ddf["binary"]), TypeError, "y is a Dask collection but X"),
        (lambda: TargetEncoder().fit(ddf[FEATURES], to_dask(data, 3)["binary"]), ValueError, "partitioned alike"),
        (
            lambda: TargetEncoder().fit(ddf[FEATURES], resplit(data["binary"], 4)),
            ValueError,
            "partitions of X and y differ",
        ),
        (lambda: TargetEncoder().fit(ddf["code"], ddf["binary"]), TypeError, "X must be a dask.dataframe.DataFrame"),
        (lambda: TargetEncoder().fit(ddf[FEATURES], ddf[["binary"]]), TypeError, "y must be a dask.dataframe.Series"),
    ]
    for call, error, message in mismatches:
        with pytest.raises(error, match=message):
            call()
    one_dimensional = da.from_array(data["code"].to_numpy(), chunks=50)
    expected = failure(lambda: TargetEncoder().fit(data["code"].to_numpy(), data["binary"]))
    assert failure(lambda: TargetEncoder().fit(one_dimensional, ddf["binary"])) == expected


def resplit(series, partitions):
    """series as a Dask Series of as many partitions as to_dask gives, split at other rows."""
    from dask import delayed

    bounds = np.linspace(0, len(series), partitions + 1).astype(int) + np.array([0] + [7] * (partitions - 1) + [0])
    parts = [delayed(series.iloc[first:end].copy)() for first, end in zip(bounds[:-1], bounds[1:])]
    return dd.from_delayed(parts, meta=series.iloc[:0])


def slow_frame(data, partitions, pause):
    """data as a Dask frame whose partitions each take `pause` seconds to make."""
    from dask import delayed

    def made_slowly(part):
        time.sleep(pause)
        return part

    parts = np.array_split(np.arange(len(data)), partitions)
    return dd.from_delayed([delayed(made_slowly)(data.iloc[rows]) for rows in parts], meta=data.iloc[:0])


def test_a_worker_killed_during_fit_changes_nothing(client):
    data = frame()
    settings = {"target_type": "continuous"}
    undisturbed = TargetEncoder(**settings).fit(*(lambda d: (d[FEATURES], d["continuous"]))(to_dask(data, 8)))
    ddf = slow_frame(data, 8, pause=0.5)
    pids = list(client.run(os.getpid).values())
    killed = threading.Event()

    def kill_a_worker_once_busy():
        deadline = time.monotonic() + 30
        while time.monotonic() < deadline and not any(client.processing().values()):
            time.sleep(0.05)
        os.kill(pids[0], signal.SIGKILL)
        killed.set()

    killer = threading.Thread(target=kill_a_worker_once_busy)
    killer.start()
    try:
        disturbed = TargetEncoder(**settings).fit(ddf[FEATURES], ddf["continuous"])
    finally:
        killer.join()
    assert killed.is_set()
    assert pids[0] not in client.run(os.getpid).values()
    for one, other in zip(disturbed.encodings_, undisturbed.encodings_):
        np.testing.assert_array_equal(one, other)
    assert disturbed.target_mean_ == undisturbed.target_mean_


def test_importing_the_estimator_leaves_dask_alone():
    code = (
        "import sys, numpy as np, zelvane_sklearn\n"
        "zelvane_sklearn.TargetEncoder().fit_transform(np.array([[1], [2]] * 5), [0.0, 1.0] * 5)\n"
        "assert 'dask' not in sys.modules, sorted(name for name in sys.modules if name.startswith('dask'))\n"
    )
    subprocess.run([sys.executable, "-c", code], check=True, timeout=120)
