"""The target as one float column per encoded target, and its mean as the encoder computes it."""

from __future__ import annotations

from typing import Any, NamedTuple

import numpy as np
import pandas as pd
from numpy.typing import NDArray
from sklearn.utils.multiclass import type_of_target
from sklearn.utils.validation import column_or_1d

from ._columns import Codes, narrowest_signed

TARGET_TYPES = ("continuous", "binary", "multiclass")
_NUMERIC_KINDS = "biuf"
# Values of a float target looked at for a fraction before all of it is.
_FIRST = 1024


class Target(NamedTuple):
    """The target ready to encode with.

    matrix: one column of dtype per encoded target. labels: y as a 1-D array.
    strata: for a class target, each row's position among the sorted classes,
    which stratify as y does and cost less to split on; otherwise y again.
    """

    matrix: NDArray[Any]
    labels: NDArray[Any]
    strata: NDArray[Any]
    target_type: str
    classes: NDArray[Any] | None


def prepare_target(y: Any, n_rows: int, target_type: str, dtype: np.dtype[Any]) -> Target:
    """The target of type target_type ("auto" infers it as type_of_target does) as the encoder needs it.

    A continuous target is one column; a binary one is 1 for the second of its
    sorted classes; a multiclass one has one indicator column per class.
    """
    labels = labels_of(y)
    check_same_length(n_rows, labels.shape[0])
    numeric = labels.dtype.kind in _NUMERIC_KINDS
    if labels.dtype.kind == "f" and not np.isfinite(labels).all():
        raise ValueError("Input y contains NaN or infinity; the target must be finite.")
    if not numeric:
        # type_of_target also raises for labels it cannot tell apart, whatever the target type.
        inferred = type_of_target(labels, input_name="y")
        if target_type == "auto":
            target_type = _checked_type(inferred)
    elif target_type == "auto" and _has_fraction(labels):
        target_type = "continuous"
    if target_type == "continuous":
        return Target(continuous_matrix(labels, dtype, finite=numeric), labels, labels, target_type, None)
    class_of_rows, classes = _class_codes(labels)
    if target_type == "auto":
        # Whole numbers: two classes or fewer are binary, more multiclass.
        target_type = "binary" if len(classes) <= 2 else "multiclass"
    if target_type == "binary" and len(classes) != 2:
        raise ValueError(f"A binary target needs exactly two classes; y has {len(classes)} class(es).")
    if target_type == "multiclass" and len(classes) < 2:
        raise ValueError(f"A multiclass target needs at least two classes; y has {len(classes)} class(es).")
    return Target(
        class_matrix(class_of_rows, len(classes), target_type, dtype), labels, class_of_rows, target_type, classes
    )


def _checked_type(inferred: str) -> str:
    if inferred not in TARGET_TYPES:
        raise ValueError(f"Unknown label type: the target type of y is {inferred!r}, which cannot be encoded.")
    return inferred


def _has_fraction(labels: NDArray[Any]) -> bool:
    """Whether finite labels hold a float that is no whole number, as type_of_target tells; the first values,
    where a continuous target shows one, are looked at before all of them."""
    if labels.dtype.kind != "f":
        return False
    return any(bool((part != part.astype(np.int64).astype(part.dtype)).any()) for part in (labels[:_FIRST], labels))


def labels_of(y: Any) -> NDArray[Any]:
    """y as a 1-D array, as scikit-learn takes a target."""
    labels: NDArray[Any] = column_or_1d(_as_array(y), warn=True)
    return labels


def check_same_length(n_rows: int, n_labels: int) -> None:
    if n_labels != n_rows:
        raise ValueError(f"X has {n_rows} rows but y has {n_labels} values; they must be the same.")


def class_matrix(class_of_rows: Codes, n_classes: int, target_type: str, dtype: np.dtype[Any]) -> NDArray[Any]:
    """The encoded targets of a class target: for a binary one, 1 for the second class; for a multiclass one, an
    indicator column per class."""
    if target_type == "binary":
        indicators = (class_of_rows == 1).reshape(-1, 1)
    else:
        # Column-major: each class's indicators are one contiguous column, which the encoder reads in place.
        indicators = (np.arange(n_classes)[:, np.newaxis] == class_of_rows[np.newaxis, :]).T
    matrix: NDArray[Any] = indicators.astype(dtype)
    return matrix


def _class_codes(labels: NDArray[Any]) -> tuple[Codes, NDArray[Any]]:
    """Each row's position among the sorted classes, and the classes.

    The labels are hashed first: there are far fewer classes than rows to sort.
    """
    codes, uniques = pd.factorize(labels, use_na_sentinel=False)
    order = np.argsort(uniques, kind="stable")
    rank = np.empty(len(order), dtype=narrowest_signed(len(order)))
    rank[order] = np.arange(len(order))
    return rank[codes], np.asarray(uniques)[order]


def _as_array(y: Any) -> NDArray[Any]:
    to_numpy = getattr(y, "to_numpy", None)
    if to_numpy is not None and not isinstance(y, np.ndarray):
        return np.asarray(to_numpy())
    return np.asarray(y)


def continuous_matrix(labels: NDArray[Any], dtype: np.dtype[Any], *, finite: bool = False) -> NDArray[Any]:
    """The labels as one column of dtype; finite: the labels are numbers already checked to be finite."""
    if labels.dtype.kind not in _NUMERIC_KINDS:
        try:
            labels = labels.astype(np.float64)
        except (TypeError, ValueError) as error:
            raise ValueError(f"A continuous target must be numeric; y has dtype {labels.dtype}.") from error
    if not finite and not np.isfinite(labels).all():
        raise ValueError("Input y contains NaN or infinity; the target must be finite.")
    # Only read from here on, so a float target of the right width is used in place.
    return labels.astype(dtype, copy=False).reshape(-1, 1)
