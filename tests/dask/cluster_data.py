"""Frames to fit on, in memory and as Dask collections, and the bound between their encodings."""

from __future__ import annotations

import math

import numpy as np
import pandas as pd

FEATURES = ["city", "grade", "size", "code"]
ROWS = 3000
PARTITIONS = 6


def frame(seed: int = 0, rows: int = ROWS) -> pd.DataFrame:
    """String, category, float (with missing values) and integer features, and three kinds of target."""
    rng = np.random.default_rng(seed)
    size = rng.integers(0, 40, rows).astype(float)
    size[rng.random(rows) < 0.05] = np.nan
    value = rng.normal(3.0, 2.0, rows)
    return pd.DataFrame(
        {
            "city": rng.choice(["oslo", "lima", "pune", "kobe", "graz", "fes"], rows),
            "grade": pd.Categorical(rng.choice(list("ABCDE"), rows), categories=list("EDCBAZ")),
            "size": size,
            "code": rng.integers(-50, 500, rows),
            "continuous": value,
            "binary": np.where(value > 3.0, "yes", "no"),
            "multiclass": np.digitize(value, [1.0, 3.0, 5.0]),
        }
    )


def to_dask(data: pd.DataFrame, partitions: int = PARTITIONS):
    import dask.dataframe as dd

    return dd.from_pandas(data, npartitions=partitions, sort=False)


def blend_weights(counts: np.ndarray, smoothing: float, min_samples_leaf: int) -> np.ndarray:
    with np.errstate(over="ignore"):  # a weight of 0 for a far smaller count than min_samples_leaf
        return 1.0 / (1.0 + np.exp(-(counts - min_samples_leaf) / smoothing))


def roundings(rows: int, largest_part: int, partitions: int) -> int:
    """The roundings a sum of rows values passes through, in memory and on Dask, added up."""
    levels = math.ceil(math.log(partitions, 8)) if partitions > 1 else 0
    return rows // 8 + largest_part // 8 + 7 * levels + 28


def encoding_bound(values, codes, part_of_rows, category, unit, smoothing, min_samples_leaf):
    """The most a category's encoding may differ between an in-memory and a Dask fit of a continuous target.

    Each sum is off by at most (its roundings) * unit * (the sum of the magnitudes of its values); the mean,
    the product with the weight and the blend add a few units of the magnitudes.
    """
    partitions = int(part_of_rows.max()) + 1
    rows_of = codes == category
    n = int(rows_of.sum())
    weight = float(blend_weights(np.array([n]), smoothing, min_samples_leaf)[0]) if n > 1 else 0.0
    magnitude = np.abs(values)
    in_category = roundings(n, int(np.bincount(part_of_rows[rows_of]).max()), partitions)
    overall = roundings(len(values), int(np.bincount(part_of_rows).max()), partitions)
    return unit * (
        (in_category + 2) * weight * magnitude[rows_of].mean() + (overall + 2) * (1 - weight) * magnitude.mean()
    )
