"""The scikit-learn estimator over the native target encoder."""

from __future__ import annotations

import numbers
from collections.abc import Iterator
from typing import Any, Union

import numpy as np
from numpy.typing import ArrayLike, DTypeLike, NDArray
from sklearn.base import BaseEstimator, TransformerMixin
from sklearn.model_selection import KFold, StratifiedKFold, check_cv
from sklearn.utils import Tags
from sklearn.utils.validation import check_is_fitted, validate_data

from zelvane_encoders import TargetEncoder_f32, TargetEncoder_f64

from . import _native
from ._columns import MISSING, UNKNOWN, Codes, Column, factorize, lookup, sort_order, split_columns
from ._dask import dispatching
from ._target import TARGET_TYPES, Target, fixed_order_mean, prepare_target

_POLICIES = ("value", "return_nan", "error")
_DTYPES = (np.dtype(np.float64), np.dtype(np.float32))
_UNSEEN_SHOWN = 5
NativeEncoder = Union[TargetEncoder_f64, TargetEncoder_f32]


class TargetEncoder(TransformerMixin, BaseEstimator):  # type: ignore[misc]
    """Target encoding of categorical features, with a cross-fitted ``fit_transform``.

    Each category of each feature is replaced by its mean target, blended with
    the mean of the whole target by a logistic weight of the category's row
    count: ``weight = 1 / (1 + exp(-(rows - min_samples_leaf) / smoothing))``.
    A category seen in one row gets the target mean.

    Parameters
    ----------
    smoothing : float, default=1.0
        Width of the blend, a real number >= 0.
    min_samples_leaf : int, default=2
        Row count at which the category mean and the target mean weigh equally.
    target_type : {"auto", "continuous", "binary", "multiclass"}, default="auto"
        "auto" infers it with ``sklearn.utils.multiclass.type_of_target``.
    cv : int, cross-validation splitter, iterable or None, default=5
        Folds of the cross-fitted ``fit_transform``; None fits on all rows.
    random_state : int, RandomState instance or None, default=None
        Shuffling of the folds when ``cv`` is an integer.
    handle_unknown : {"value", "return_nan", "error"}, default="value"
        A category ``fit`` never saw: the target mean, NaN, or ``ValueError``.
    handle_missing : {"value", "return_nan", "error"}, default="value"
        A missing value: a category of its own, NaN, or ``ValueError``.
    dtype : numpy.float64 or numpy.float32, default=numpy.float64
        Width of the arithmetic and of the output.
    """

    def __init__(
        self,
        smoothing: float = 1.0,
        min_samples_leaf: int = 2,
        *,
        target_type: str = "auto",
        cv: Any = 5,
        random_state: Any = None,
        handle_unknown: str = "value",
        handle_missing: str = "value",
        dtype: DTypeLike = np.float64,
    ) -> None:
        self.smoothing = smoothing
        self.min_samples_leaf = min_samples_leaf
        self.target_type = target_type
        self.cv = cv
        self.random_state = random_state
        self.handle_unknown = handle_unknown
        self.handle_missing = handle_missing
        self.dtype = dtype

    def fit(self, X: Any, y: ArrayLike) -> TargetEncoder:
        """Fits the encodings of every feature on all rows of X."""
        self._fit_codes(X, y)
        return self

    def fit_transform(self, X: Any, y: ArrayLike, groups: ArrayLike | None = None) -> NDArray[Any]:
        """Fits on all rows, and encodes each row with encodings fitted on the other folds only."""
        matrix, target, orders = self._fit_codes(X, y)
        if self.cv is None:
            return self._encode([_renumbered(matrix[:, j].astype(np.intp), order) for j, order in enumerate(orders)])
        return self._cross_fit(matrix, target, groups)

    def transform(self, X: Any) -> NDArray[Any]:
        """Replaces each value of X by its feature's encoding."""
        check_is_fitted(self)
        columns, _ = self._columns(X, reset=False)
        return self._encode([self._lookup_column(j, column) for j, column in enumerate(columns)])

    def get_feature_names_out(self, input_features: ArrayLike | None = None) -> NDArray[np.object_]:
        """One name per output column: the feature's, or "<feature>_<class>" for a multiclass target."""
        check_is_fitted(self, "n_features_in_")
        names = self._input_names(input_features)
        if self.target_type_ != "multiclass":
            return np.asarray(names, dtype=object)
        return np.asarray([f"{name}_{label}" for name in names for label in self.classes_], dtype=object)

    def __sklearn_tags__(self) -> Tags:
        tags = super().__sklearn_tags__()
        tags.target_tags.required = True
        tags.input_tags.categorical = True
        tags.input_tags.string = True
        # Missing values are a category (or NaN) by handle_missing, never an error by default.
        tags.input_tags.allow_nan = True
        return tags

    # -- fit ---------------------------------------------------------------

    def _fit_codes(self, X: Any, y: ArrayLike) -> tuple[NDArray[Any], Target, list[Any]]:
        """Fits on all rows; returns the native encoder's matrix of each feature's codes (missing coded after the
        categories), the target, and the order in which categories_ has each feature's codes."""
        self._check_params()
        dtype = np.dtype(self.dtype)
        columns, n_rows = self._columns(X, reset=True)
        target = prepare_target(y, n_rows, self.target_type, dtype)
        targets = target.matrix
        # Each feature's codes go to the matrix as soon as they are made: only one column's are held apart.
        matrix = np.empty((n_rows, len(columns)), dtype=dtype, order="F")
        sizes: list[int] = []
        raw: list[NDArray[Any]] = []
        missing_seen_by_feature: list[bool] = []
        for j, column in enumerate(columns):
            column_codes, categories = factorize(column)
            missing = column_codes == MISSING
            missing_seen = bool(missing.any())
            if missing_seen and self.handle_missing == "error":
                raise ValueError(f"Feature {self._feature_name(j)!r} has missing values and handle_missing='error'.")
            column_codes[missing] = len(categories)
            sizes.append(len(categories) + missing_seen)
            if dtype == np.float32 and sizes[-1] > 2**24:
                raise ValueError(
                    "dtype=numpy.float32 holds at most 2**24 categories per feature exactly; use numpy.float64."
                )
            matrix[:, j] = column_codes
            del column_codes, missing  # before the next feature's are made
            raw.append(categories)
            missing_seen_by_feature.append(missing_seen)
        tables = [self._encoding_tables(matrix, targets[:, k], sizes) for k in range(targets.shape[1])]
        means = [fixed_order_mean(targets[:, k]) for k in range(targets.shape[1])]
        orders = self._store_fitted(raw, missing_seen_by_feature, tables, means, target.target_type, target.classes)
        return matrix, target, orders

    def _store_fitted(
        self,
        categories: list[NDArray[Any]],
        missing_seen: list[bool],
        tables: list[list[NDArray[Any]]],
        means: list[Any],
        target_type: str,
        classes: NDArray[Any] | None,
    ) -> list[NDArray[np.intp]]:
        """Sets the fitted state from its parts, wherever they were computed.

        categories: each feature's categories in code order; missing_seen: whether it had missing values, which are
        coded after its categories; tables[k][j]: feature j's encodings of those codes for encoded target k; means:
        the mean of each encoded target. Returns the order in which categories_ has each feature's codes.
        """
        self.target_type_ = target_type
        if classes is not None:
            self.classes_ = classes
        elif hasattr(self, "classes_"):
            del self.classes_
        self._missing_seen = list(missing_seen)
        # Categories (and their encodings) are kept sorted, the missing one last; codes keep first-seen order.
        orders = [
            _sorted_with_missing(raw, missing and self._missing_is_category)
            for raw, missing in zip(categories, missing_seen)
        ]
        self.categories_ = [
            (_with_missing(raw) if missing and self._missing_is_category else raw)[order]
            for raw, missing, order in zip(categories, missing_seen, orders)
        ]
        self.encodings_ = [table[j][orders[j]] for j in range(len(categories)) for table in tables]
        dtype = np.dtype(self.dtype)
        self.target_mean_ = np.asarray(means, dtype=dtype) if target_type == "multiclass" else float(means[0])
        return orders

    def _encoding_tables(self, matrix: NDArray[Any], target: NDArray[Any], sizes: list[int]) -> list[NDArray[Any]]:
        """Each feature's encodings of its codes 0 .. size-1, all of which occur in matrix."""
        return _tables(self._native_fit(matrix, target), sizes, matrix.dtype)

    def _native_fit(self, matrix: NDArray[Any], target: NDArray[Any]) -> NativeEncoder:
        native_class = TargetEncoder_f32 if matrix.dtype == np.float32 else TargetEncoder_f64
        return native_class.fit(
            matrix,
            np.ascontiguousarray(target),
            smoothing=float(self.smoothing),
            min_samples_leaf=int(self.min_samples_leaf),
        )

    @property
    def _missing_is_category(self) -> bool:
        return bool(self.handle_missing == "value")

    # -- cross-fitting -------------------------------------------------------

    def _cross_fit(self, matrix: NDArray[Any], target: Target, groups: Any) -> NDArray[Any]:
        folds, fold_count = self._fold_of_rows(matrix, target, groups)
        targets = target.matrix
        cross_fit = _native.cross_fit_f32 if matrix.dtype == np.float32 else _native.cross_fit_f64
        n_targets = targets.shape[1]
        out = np.empty((matrix.shape[0], matrix.shape[1] * n_targets), dtype=matrix.dtype)
        for k in range(n_targets):
            out[:, k::n_targets] = cross_fit(
                matrix, targets[:, k], folds, fold_count, float(self.smoothing), int(self.min_samples_leaf)
            )
        for j in range(matrix.shape[1]):
            if self._missing_seen[j] and not self._missing_is_category:
                out[matrix[:, j] == len(self.categories_[j]), j * n_targets : (j + 1) * n_targets] = np.nan
        return out

    def _fold_of_rows(self, matrix: NDArray[Any], target: Target, groups: Any) -> tuple[NDArray[Any], int]:
        """Each row's fold; every split must hold out its fold and train on all other rows."""
        n_rows = matrix.shape[0]
        folds = np.full(n_rows, -1, dtype=matrix.dtype)
        fold_count = 0
        # KFold and StratifiedKFold split into folds by construction; other splitters' splits are checked.
        checked = not isinstance(self.cv, numbers.Integral)
        for fold_count, (train, test) in enumerate(self._folds(n_rows, target, groups), start=1):
            fresh = folds[test] == -1
            folds[test] = fold_count - 1
            if checked and (
                not fresh.all() or len(train) + len(test) != n_rows or (folds[train] == fold_count - 1).any()
            ):
                raise ValueError(
                    "cv must hold out every row exactly once, training each fold on all rows outside it, "
                    "for a cross-fitted fit_transform."
                )
        if fold_count < 2 or (folds == -1).any():
            raise ValueError(
                "cv must hold out every row exactly once, in 2 or more folds, for a cross-fitted fit_transform."
            )
        return folds, fold_count

    def _folds(self, n_rows: int, target: Target, groups: ArrayLike | None) -> Iterator[Any]:
        # The splits depend on the row count, y and groups only: a matrix with no columns stands for X.
        rows = np.empty((n_rows, 0))
        if isinstance(self.cv, numbers.Integral):
            splitter_class = KFold if self.target_type_ == "continuous" else StratifiedKFold
            splitter = splitter_class(int(self.cv), shuffle=True, random_state=self.random_state)
            return iter(splitter.split(rows, target.strata, groups))
        return iter(check_cv(self.cv).split(rows, target.labels, groups))

    # -- transform -----------------------------------------------------------

    def _lookup_column(self, feature: int, column: Column) -> Codes:
        categories = self.categories_[feature]
        missing_category = self._missing_seen[feature] and self._missing_is_category
        codes = lookup(column, categories, len(categories) - 1 if missing_category else len(categories))
        if self.handle_missing == "error" and (codes == MISSING).any():
            raise ValueError(f"Feature {self._feature_name(feature)!r} has missing values and handle_missing='error'.")
        if self._missing_is_category and not self._missing_seen[feature]:
            codes[codes == MISSING] = UNKNOWN
        if self.handle_unknown == "error":
            unknown = codes == UNKNOWN
            if unknown.any():
                raise ValueError(
                    f"Feature {self._feature_name(feature)!r} has categories unseen during fit: "
                    f"{_first_unseen(column, unknown)}."
                )
        return codes

    def _encode(self, codes: list[Codes]) -> NDArray[Any]:
        """The output for codes from fit (missing coded after the categories) or lookup (MISSING, UNKNOWN)."""
        dtype = np.dtype(self.dtype)
        n_targets = len(self.encodings_) // len(codes)
        means = np.atleast_1d(np.asarray(self.target_mean_, dtype=dtype))
        n_rows = len(codes[0]) if codes else 0
        out = np.empty((n_rows, len(self.encodings_)), dtype=dtype)
        for j, column_codes in enumerate(codes):
            for k in range(n_targets):
                out[:, j * n_targets + k] = self._lookup_table(j, k, means[k])[column_codes]
        return out

    def _lookup_table(self, feature: int, target: int, mean: Any) -> NDArray[Any]:
        """Encodings of the fitted categories followed by those of an unknown and of a missing value.

        A fitted missing category is the last of the categories, so the code
        fit gives it and MISSING (-1) both pick it.
        """
        encodings = self.encodings_[feature * (len(self.encodings_) // len(self.categories_)) + target]
        unknown = mean if self.handle_unknown == "value" else np.nan
        if self._missing_seen[feature] and self._missing_is_category:
            return np.concatenate([encodings, [unknown], encodings[-1:]])
        # A fitted missing value that is no category (return_nan) has the code just after the categories.
        return np.concatenate([encodings, [np.nan, unknown, np.nan]]).astype(encodings.dtype, copy=False)

    # -- checks and names ----------------------------------------------------

    def _columns(self, X: Any, *, reset: bool) -> tuple[list[Column], int]:
        columns, n_rows = split_columns(X)
        validate_data(self, X, reset=reset, skip_check_array=True)
        shape = (n_rows, len(columns))
        if n_rows == 0:
            raise ValueError(
                f"Found array with 0 sample(s) (shape={shape}) while a minimum of 1 is required by "
                f"{type(self).__name__}."
            )
        if not columns:
            raise ValueError(
                f"Found array with 0 feature(s) (shape={shape}) while a minimum of 1 is required by "
                f"{type(self).__name__}."
            )
        return columns, n_rows

    def _check_params(self) -> None:
        smoothing, leaf = self.smoothing, self.min_samples_leaf
        if isinstance(smoothing, bool) or not isinstance(smoothing, numbers.Real) or not smoothing >= 0:
            raise ValueError(f"smoothing must be a real number >= 0; got {smoothing!r}.")
        if isinstance(leaf, bool) or not isinstance(leaf, numbers.Integral) or not 0 <= leaf < 2**64:
            raise ValueError(f"min_samples_leaf must be an integer >= 0; got {leaf!r}.")
        for name, allowed in (
            ("target_type", ("auto", *TARGET_TYPES)),
            ("handle_unknown", _POLICIES),
            ("handle_missing", _POLICIES),
        ):
            value = getattr(self, name)
            if not isinstance(value, str) or value not in allowed:
                raise ValueError(f"{name} must be one of {', '.join(map(repr, allowed))}; got {value!r}.")
        self._check_cv()
        try:
            dtype = np.dtype(self.dtype)
        except TypeError as error:
            raise ValueError(f"dtype must be numpy.float64 or numpy.float32; got {self.dtype!r}.") from error
        if dtype not in _DTYPES:
            raise ValueError(f"dtype must be numpy.float64 or numpy.float32; got {self.dtype!r}.")

    def _check_cv(self) -> None:
        cv = self.cv
        if isinstance(cv, (bool, str)):
            raise ValueError(f"cv must be None, an integer, a splitter or an iterable of splits; got {cv!r}.")
        if isinstance(cv, numbers.Integral):
            if cv < 2:
                raise ValueError(f"cv must be at least 2 folds; got {cv!r}.")
        elif cv is not None and not hasattr(cv, "split") and not hasattr(cv, "__iter__"):
            raise ValueError(f"cv must be None, an integer, a splitter or an iterable of splits; got {cv!r}.")

    def _feature_name(self, feature: int) -> object:
        names = getattr(self, "feature_names_in_", None)
        return names[feature] if names is not None else feature

    def _input_names(self, input_features: ArrayLike | None) -> list[str]:
        fitted = getattr(self, "feature_names_in_", None)
        if input_features is None:
            if fitted is not None:
                return [str(name) for name in fitted]
            return [f"x{j}" for j in range(self.n_features_in_)]
        names = [str(name) for name in np.asarray(input_features, dtype=object)]
        if len(names) != self.n_features_in_:
            raise ValueError(f"input_features should have length equal to number of features ({self.n_features_in_}).")
        if fitted is not None and list(fitted) != names:
            raise ValueError("input_features is not equal to feature_names_in_")
        return names


# scikit-learn wraps transform and fit_transform to put their output in the container set_output asks for, which
# would compute a lazy Dask result; so Dask collections are dispatched around that wrapping.
for _method in ("fit", "fit_transform", "transform"):
    setattr(TargetEncoder, _method, dispatching(getattr(TargetEncoder, _method)))


def _tables(native: NativeEncoder, sizes: list[int], dtype: np.dtype[Any]) -> list[NDArray[Any]]:
    """Each feature's encodings of its codes 0 .. size-1, asked of the native encoder in one matrix.

    Every one of those codes occurs in the fitted rows; a shorter feature's
    column is padded with its code 0.
    """
    query = np.zeros((max(sizes), len(sizes)), dtype=dtype)
    for j, size in enumerate(sizes):
        query[:size, j] = np.arange(size)
    encoded = native.transform(query)
    return [encoded[:size, j].copy() for j, size in enumerate(sizes)]


def _sorted_with_missing(categories: NDArray[Any], missing_category: bool) -> NDArray[np.intp]:
    """Positions of the categories in sorted order, followed by the missing category's when it is one."""
    order = sort_order(categories)
    return np.append(order, len(categories)) if missing_category else order


def _renumbered(codes: Codes, order: NDArray[np.intp]) -> Codes:
    """Codes numbered as the sorted categories_ are; the code after the categories (missing) keeps its place."""
    size = int(codes.max()) + 1
    rank = np.arange(max(size, len(order)), dtype=np.intp)
    rank[order] = np.arange(len(order))
    return rank[codes]


def _with_missing(categories: NDArray[Any]) -> NDArray[Any]:
    """The categories with the missing category appended: NaN for numbers, None otherwise."""
    if categories.dtype.kind == "f":
        return np.append(categories, np.nan)
    with_none: NDArray[Any] = np.append(categories.astype(object), np.array([None], dtype=object))
    return with_none


def _first_unseen(column: Column, unknown: NDArray[np.bool_]) -> str:
    values = np.asarray(column)[unknown]
    shown = list(dict.fromkeys(values[: _UNSEEN_SHOWN * 8].tolist()))[:_UNSEEN_SHOWN]
    more = ", ..." if len(np.unique(values.astype(str))) > len(shown) else ""
    return ", ".join(map(repr, shown)) + more
