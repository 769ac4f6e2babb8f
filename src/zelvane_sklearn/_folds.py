"""The folds scikit-learn's shuffled KFold and StratifiedKFold draw, as each row's fold number.

They draw the same random numbers in the same order as scikit-learn does for
the same random_state, so the folds are the same; what they leave out is the
index arrays of every split.
"""

from __future__ import annotations

import warnings
from collections.abc import Iterator
from contextlib import contextmanager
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
    """Shuffles as a RandomState's own shuffle would: natively on a copy of its Mersenne Twister's key and position,
    or, with no key, by the RandomState itself."""

    def __init__(self, rng: np.random.RandomState, key: NDArray[np.uint32] | None, position: int) -> None:
        self._rng = rng
        self.key = key
        self.position = position

    def shuffle(self, values: NDArray[Any]) -> None:
        """Shuffles values in place."""
        if self.key is None:
            self._rng.shuffle(values)
        else:
            self.position = _native.shuffle(self.key, self.position, values)

    def scatter(self, values: NDArray[Any]) -> None:
        """Moves each value to the position a shuffle of all positions puts its own position at."""
        if self.key is None:
            order = np.arange(len(values))
            self._rng.shuffle(order)
            values[order] = values.copy()
        else:
            self.position = _native.scatter_shuffled(self.key, self.position, values)


@contextmanager
def _shuffling(rng: np.random.RandomState) -> Iterator[_Shuffler]:
    """A shuffler drawing from rng, which is left where its own shuffles would leave it.

    Drawing from NumPy's legacy Mersenne Twister, it holds the lock the
    RandomState's own draws take from taking its state to putting it back,
    so that no other thread draws from it meanwhile.
    """
    bit_generator = rng._bit_generator
    if not isinstance(bit_generator, np.random.MT19937):
        yield _Shuffler(rng, None, 0)
        return
    with bit_generator.lock:
        state = rng.get_state(legacy=False)
        shuffler = _Shuffler(rng, np.array(state["state"]["key"], dtype=np.uint32), int(state["state"]["pos"]))
        try:
            yield shuffler
        finally:
            rng.set_state({**state, "state": {"key": shuffler.key, "pos": shuffler.position}})


def _kfold(n_splits: int, n_rows: int, random_state: Any) -> Codes:
    fold_sizes = np.full(n_splits, n_rows // n_splits, dtype=np.intp)
    fold_sizes[: n_rows % n_splits] += 1
    # The shuffled rows are cut into consecutive folds.
    folds = np.repeat(np.arange(n_splits, dtype=narrowest_signed(n_splits - 1)), fold_sizes)
    with _shuffling(check_random_state(random_state)) as shuffler:
        shuffler.scatter(folds)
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
    # Rows dealt round robin over the classes in sorted order: fold i holds the positions p = i (mod n_splits) of
    # each class's run [start, end) of positions, ceil((end - i) / n_splits) - ceil((start - i) / n_splits) of them.
    ends = np.cumsum(counts)
    fold_numbers = np.arange(n_splits, dtype=narrowest_signed(n_splits - 1))
    shifted = n_splits - 1 - fold_numbers.astype(np.int64)[:, np.newaxis]
    allocation = (ends + shifted) // n_splits - (ends - counts + shifted) // n_splits
    # Each class's folds, one class after another, shuffled class by class; then given to its rows in row order.
    folds_by_class = np.repeat(np.tile(fold_numbers, len(counts)), allocation.T.ravel())
    with _shuffling(rng) as shuffler:
        for start, end in zip(ends - counts, ends):
            shuffler.shuffle(folds_by_class[start:end])
    folds = np.empty_like(folds_by_class)
    folds[np.argsort(classes, kind="stable")] = folds_by_class
    return folds
