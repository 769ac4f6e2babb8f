"""The folds scikit-learn's shuffled KFold and StratifiedKFold draw, as each row's fold number.

They draw the same random numbers in the same order as scikit-learn does for
the same random_state, so the folds are the same; what they leave out is the
index arrays of every split.
"""

from __future__ import annotations

import warnings
from typing import Any

import numpy as np
import pandas as pd
from numpy.typing import NDArray
from sklearn.utils import check_random_state


def shuffled_folds(n_splits: int, n_rows: int, strata: NDArray[np.intp] | None, random_state: Any) -> NDArray[np.intp]:
    """Each row's fold under KFold(n_splits, shuffle=True), or StratifiedKFold when strata (each row's class
    number) are given, drawn with random_state as scikit-learn draws them; its errors and warnings too."""
    if n_splits > n_rows:
        raise ValueError(
            f"Cannot have number of splits n_splits={n_splits} greater than the number of samples: n_samples={n_rows}."
        )
    if strata is None:
        return _kfold(n_splits, n_rows, random_state)
    return _stratified(n_splits, strata, random_state)


def _kfold(n_splits: int, n_rows: int, random_state: Any) -> NDArray[np.intp]:
    order = np.arange(n_rows)
    check_random_state(random_state).shuffle(order)
    fold_sizes = np.full(n_splits, n_rows // n_splits, dtype=np.intp)
    fold_sizes[: n_rows % n_splits] += 1
    # The shuffled rows are cut into consecutive folds.
    folds = np.empty(n_rows, dtype=np.intp)
    folds[order] = np.repeat(np.arange(n_splits, dtype=np.intp), fold_sizes)
    return folds


def _stratified(n_splits: int, strata: NDArray[np.intp], random_state: Any) -> NDArray[np.intp]:
    rng = check_random_state(random_state)
    # Classes numbered by first appearance, as StratifiedKFold numbers them.
    appearance = pd.unique(strata)
    renumber = np.empty(len(appearance), dtype=np.intp)
    renumber[appearance] = np.arange(len(appearance))
    classes = renumber[strata]
    counts = np.bincount(classes, minlength=len(appearance))
    if np.all(n_splits > counts):
        raise ValueError(f"n_splits={n_splits} cannot be greater than the number of members in each class.")
    if n_splits > counts.min():
        warnings.warn(
            f"The least populated class in y has only {counts.min()} members, which is less than n_splits={n_splits}.",
            UserWarning,
            stacklevel=3,
        )
    # Rows dealt round robin over the classes in sorted order: how many of each class every fold holds.
    in_class_order = np.repeat(np.arange(len(counts)), counts)
    allocation = np.asarray([np.bincount(in_class_order[i::n_splits], minlength=len(counts)) for i in range(n_splits)])
    folds = np.empty(len(strata), dtype=np.intp)
    for k in range(len(counts)):
        folds_of_class = np.arange(n_splits).repeat(allocation[:, k])
        rng.shuffle(folds_of_class)
        folds[classes == k] = folds_of_class
    return folds
