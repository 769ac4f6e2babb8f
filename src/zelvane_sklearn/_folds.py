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

from . import _native
from ._columns import Codes, narrowest_signed


def shuffled_folds(n_splits: int, n_rows: int, strata: NDArray[np.integer[Any]] | None, random_state: Any) -> Codes:
    """Each row's fold under KFold(n_splits, shuffle=True), or StratifiedKFold when strata (each row's class
    number) are given, drawn with random_state as scikit-learn draws them; its errors and warnings too. The folds
    come in the narrowest signed integers that hold them."""
    if n_splits > n_rows:
        raise ValueError(
            f"Cannot have number of splits n_splits={n_splits} greater than the number of samples: n_samples={n_rows}."
        )
    if strata is None:
        return _kfold(n_splits, n_rows, random_state)
    return _stratified(n_splits, strata, random_state)


class _Shuffler:
    """Shuffles with a RandomState's draws, as its own shuffle would.

    When it draws from NumPy's legacy Mersenne Twister, the shuffles are
    done natively on a copy of its state, which put_back gives it.
    """

    def __init__(self, rng: np.random.RandomState) -> None:
        self._rng = rng
        self._state = rng.get_state(legacy=False)
        self._key: NDArray[np.uint32] | None = None
        self._position = 0
        if self._state["bit_generator"] == "MT19937":
            self._key = np.array(self._state["state"]["key"], dtype=np.uint32)
            self._position = int(self._state["state"]["pos"])

    def put_back(self) -> None:
        """Leaves the RandomState where its own shuffles would have."""
        if self._key is not None:
            self._rng.set_state({**self._state, "state": {"key": self._key, "pos": self._position}})

    def shuffle(self, values: NDArray[Any]) -> None:
        """Shuffles values in place."""
        if self._key is None:
            self._rng.shuffle(values)
        else:
            self._position = _native.shuffle(self._key, self._position, values)

    def scatter(self, values: NDArray[Any]) -> None:
        """Moves each value to the position a shuffle of all positions puts its own position at."""
        if self._key is None:
            order = np.arange(len(values))
            self._rng.shuffle(order)
            values[order] = values.copy()
        else:
            self._position = _native.scatter_shuffled(self._key, self._position, values)


def _kfold(n_splits: int, n_rows: int, random_state: Any) -> Codes:
    fold_sizes = np.full(n_splits, n_rows // n_splits, dtype=np.intp)
    fold_sizes[: n_rows % n_splits] += 1
    # The shuffled rows are cut into consecutive folds.
    folds = np.repeat(np.arange(n_splits, dtype=narrowest_signed(n_splits - 1)), fold_sizes)
    shuffler = _Shuffler(check_random_state(random_state))
    shuffler.scatter(folds)
    shuffler.put_back()
    return folds


def _stratified(n_splits: int, strata: NDArray[np.integer[Any]], random_state: Any) -> Codes:
    rng = check_random_state(random_state)
    # Classes numbered by first appearance, as StratifiedKFold numbers them.
    appearance = pd.unique(strata)
    renumber = np.empty(len(appearance), dtype=narrowest_signed(len(appearance)))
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
    # Each class's folds, one class after another, shuffled class by class; then given to its rows in row order.
    fold_numbers = np.arange(n_splits, dtype=narrowest_signed(n_splits - 1))
    folds_by_class = np.repeat(np.tile(fold_numbers, len(counts)), allocation.T.ravel())
    ends = np.cumsum(counts)
    shuffler = _Shuffler(rng)
    for start, end in zip(ends - counts, ends):
        shuffler.shuffle(folds_by_class[start:end])
    shuffler.put_back()
    folds = np.empty_like(folds_by_class)
    folds[np.argsort(classes, kind="stable")] = folds_by_class
    return folds
