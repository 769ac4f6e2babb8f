"""The scikit-learn estimator over the native target encoder."""

from __future__ import annotations

import numbers
import operator
import threading
import weakref
from collections.abc import Iterator
from typing import TYPE_CHECKING, Any, NamedTuple, overload

import numpy as np
from numpy.typing import ArrayLike, DTypeLike, NDArray
from sklearn.base import BaseEstimator, TransformerMixin
from sklearn.model_selection import KFold, StratifiedKFold, check_cv
from sklearn.utils import Tags
from sklearn.utils.validation import check_is_fitted, validate_data

from . import _native
from ._columns import (
    MISSING,
    UNKNOWN,
    Codes,
    Column,
    factorize_columns,
    feature_names,
    lookup,
    offset_translations,
    own_codes,
    sort_order,
    split_columns,
    text_lookups,
)
from ._dask import dispatching
from ._folds import shuffled_folds
from ._target import TARGET_TYPES, Target, prepare_target

if TYPE_CHECKING:
    import dask.array as da
    import dask.dataframe as dd

_POLICIES = ("value", "return_nan", "error")
_DTYPES = (np.dtype(np.float64), np.dtype(np.float32))
_UNSEEN_SHOWN = 5
# Own codes this few are translated even for fewer rows: reading a table through them costs less than looking
# the rows up, which for a row or two is mostly the overhead of a call per column.
_FEW_OWN_CODES = 64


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
        self._fit_codes(X, y, keep_codes=False)
        return self

    # A Dask collection gives a lazy one: a data frame's a data frame, an array's an array (a data frame under
    # set_output(transform="pandas")).
    @overload
    def fit_transform(self, X: dd.DataFrame, y: Any, groups: None = None) -> dd.DataFrame: ...
    @overload
    def fit_transform(self, X: da.Array, y: Any, groups: None = None) -> da.Array | dd.DataFrame: ...
    @overload
    def fit_transform(self, X: Any, y: ArrayLike, groups: ArrayLike | None = None) -> NDArray[Any]: ...

    def fit_transform(self, X: Any, y: Any, groups: ArrayLike | None = None) -> NDArray[Any] | dd.DataFrame | da.Array:
        """Fits on all rows, and encodes each row with encodings fitted on the other folds only."""
        if self.cv is not None:
            cross_fitted = self._fit_codes(X, y, keep_codes=False, cross_fit=True, groups=groups).cross_fitted
            assert cross_fitted is not None
            return cross_fitted
        fitted = self._fit_codes(X, y, keep_codes=True)
        return self._encode(fitted.codes, fitted.tables)

    @overload
    def transform(self, X: dd.DataFrame) -> dd.DataFrame: ...
    @overload
    def transform(self, X: da.Array) -> da.Array | dd.DataFrame: ...
    @overload
    def transform(self, X: Any) -> NDArray[Any]: ...

    def transform(self, X: Any) -> NDArray[Any] | dd.DataFrame | da.Array:
        """Replaces each value of X by its feature's encoding."""
        check_is_fitted(self)
        columns, n_rows = self._columns(X, reset=False)
        tables = _transform_tables(self)
        n_targets = len(tables) // len(columns)
        codes: list[Codes] = []
        column_tables: list[NDArray[Any]] = []
        fitted = [self._fitted_categories(j) for j in range(len(columns))]
        # Text columns are looked up in one batch, spread over threads.
        batched_codes = text_lookups(columns, fitted)
        translations = self._translated_columns(columns, fitted, n_rows)
        for j, (column, translated, looked_up) in enumerate(zip(columns, translations, batched_codes)):
            feature_tables = tables[j * n_targets : (j + 1) * n_targets]
            if translated is None:
                codes.append(self._lookup_column(j, column, looked_up))
                column_tables.extend(feature_tables)
            else:
                own, fitted_codes = translated
                codes.append(own)
                column_tables.extend(table[fitted_codes] for table in feature_tables)
        return self._encode(codes, column_tables)

    def __sklearn_is_fitted__(self) -> bool:
        # What fit sets last; asked directly, rather than by scanning every attribute, which a one-row transform
        # would feel.
        return hasattr(self, "target_mean_")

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

    def _fit_codes(
        self, X: Any, y: ArrayLike, *, keep_codes: bool, cross_fit: bool = False, groups: Any = None
    ) -> _FittedCodes:
        """Fits on all rows, and with cross_fit, cross-fits every row too on folds split with groups. Each
        feature's codes number its categories in first-seen order, MISSING for a missing value; categories_ and
        encodings_ have them sorted, the missing category last."""
        self._check_params()
        dtype = np.dtype(self.dtype)
        columns, n_rows = self._columns(X, reset=True)
        target = prepare_target(y, n_rows, self.target_type, dtype)
        targets = [np.ascontiguousarray(target.matrix[:, k]) for k in range(target.matrix.shape[1])]
        codes, listed, missing_seen = self._factorize_columns(columns, dtype)
        # Each (feature, target)'s encodings of its listed categories, then of the missing value, in the codes'
        # order; NaN for a category no row has, since every target value is finite.
        category_counts = [len(categories) for categories in listed]
        parameters = (float(self.smoothing), int(self.min_samples_leaf))
        cross_fitted = None
        if not cross_fit:
            fit_codes = _native.fit_codes_f32 if dtype == np.float32 else _native.fit_codes_f64
            fitted, means = fit_codes(codes, category_counts, targets, *parameters)
        else:
            folds, fold_count = self._fold_of_rows(n_rows, target, groups)
            cross_fit_codes = _native.cross_fit_codes_f32 if dtype == np.float32 else _native.cross_fit_codes_f64
            cross_fitted = np.empty((n_rows, len(codes) * len(targets)), dtype=dtype)
            fitted, means = cross_fit_codes(
                codes, category_counts, targets, folds, fold_count, *parameters, cross_fitted
            )
        tables = [table[:, 0] for table in fitted]
        self._store_tables(listed, missing_seen, tables, target, means)
        n_targets = len(targets)
        missing_categories = [missing and self._missing_is_category for missing in missing_seen]
        if cross_fitted is not None:
            for j, column_codes in enumerate(codes):
                if missing_seen[j] and not missing_categories[j]:
                    cross_fitted[column_codes == MISSING, j * n_targets : (j + 1) * n_targets] = np.nan
        if not keep_codes:
            return _FittedCodes([], [], cross_fitted)
        fitted_tables = [
            _with_missing_encoding(table, missing_categories[position // n_targets])
            for position, table in enumerate(tables)
        ]
        return _FittedCodes(codes, fitted_tables, cross_fitted)

    def _factorize_columns(
        self, columns: list[Column], dtype: np.dtype[Any]
    ) -> tuple[list[Codes], list[NDArray[Any]], list[bool]]:
        """Each feature's codes, listed categories and whether it has missing values, checked against
        handle_missing and the float32 category limit."""
        codes: list[Codes] = []
        listed: list[NDArray[Any]] = []
        missing_seen: list[bool] = []
        for j, (column_codes, categories) in enumerate(factorize_columns(columns)):
            missing = bool((column_codes == MISSING).any())
            if missing and self.handle_missing == "error":
                raise ValueError(f"Feature {self._feature_name(j)!r} has missing values and handle_missing='error'.")
            if dtype == np.float32 and _used_count(column_codes, len(categories)) + missing > 2**24:
                raise ValueError(
                    "dtype=numpy.float32 holds at most 2**24 categories per feature exactly; use numpy.float64."
                )
            codes.append(column_codes)
            listed.append(categories)
            missing_seen.append(missing)
        return codes, listed, missing_seen

    def _store_tables(
        self,
        listed: list[NDArray[Any]],
        missing_seen: list[bool],
        tables: list[NDArray[Any]],
        target: Target,
        means: list[float],
    ) -> None:
        """Sets the fitted state from each (feature, target)'s fitted table, feature by feature: the encodings of
        the listed categories, NaN for those no row has, then the missing value's; and from each target's mean."""
        n_targets = len(means)
        used_categories: list[NDArray[Any]] = []
        tables_by_target: list[list[NDArray[Any]]] = [[] for _ in means]
        for j, categories in enumerate(listed):
            feature_tables = tables[j * n_targets : (j + 1) * n_targets]
            used = ~np.isnan(feature_tables[0][:-1])
            used_categories.append(categories if used.all() else categories[used])
            for table, by_feature in zip(feature_tables, tables_by_target):
                by_feature.append(_used_with_missing(table, used))
        self._store_fitted(used_categories, missing_seen, tables_by_target, means, target.target_type, target.classes)

    def _store_fitted(
        self,
        categories: list[NDArray[Any]],
        missing_seen: list[bool],
        tables: list[list[NDArray[Any]]],
        means: list[Any],
        target_type: str,
        classes: NDArray[Any] | None,
    ) -> None:
        """Sets the fitted state from its parts, wherever they were computed.

        categories: each feature's categories in code order; missing_seen: whether it had missing values, which are
        coded after its categories; tables[k][j]: feature j's encodings of those codes for encoded target k; means:
        the mean of each encoded target.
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

    @property
    def _missing_is_category(self) -> bool:
        return bool(self.handle_missing == "value")

    # -- cross-fitting -------------------------------------------------------

    def _fold_of_rows(self, n_rows: int, target: Target, groups: Any) -> tuple[Codes, int]:
        """Each row's fold; every split must hold out its fold and train on all other rows."""
        if isinstance(self.cv, numbers.Integral) and groups is None:
            strata = None if target.target_type == "continuous" else target.strata
            return shuffled_folds(int(self.cv), n_rows, strata, self.random_state), int(self.cv)
        folds = np.full(n_rows, -1, dtype=np.intp)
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
            splitter_class = KFold if target.target_type == "continuous" else StratifiedKFold
            splitter = splitter_class(int(self.cv), shuffle=True, random_state=self.random_state)
            return iter(splitter.split(rows, target.strata, groups))
        return iter(check_cv(self.cv).split(rows, target.labels, groups))

    # -- transform -----------------------------------------------------------

    def _translated_columns(
        self, columns: list[Column], fitted: list[tuple[NDArray[Any], int]], n_rows: int
    ) -> list[tuple[Codes, Codes] | None]:
        """Each column's own codes and the fitted code of each, then of its missing value: its lookup tables indexed
        by the latter read its own codes as they are. A category column's own codes are its own; whole numbers' are
        their offsets from the least fitted category. None where a policy may raise, where the column has fewer rows
        than own codes (unless they are few), and for any other column."""
        if "error" in (self.handle_unknown, self.handle_missing):
            return [None] * len(columns)
        offsets = offset_translations(columns, fitted, n_rows)
        translated: list[tuple[Codes, Codes] | None] = []
        for j, (column, (categories, count), offset) in enumerate(zip(columns, fitted, offsets)):
            own = own_codes(column, categories, count) if offset is None else offset
            if own is None or len(own[1]) > max(n_rows, _FEW_OWN_CODES):
                translated.append(None)
                continue
            # A missing value fit never saw is unknown where missing values are a category.
            missing = UNKNOWN if self._missing_is_category and not self._missing_seen[j] else MISSING
            translated.append((own[0], np.append(own[1], missing)))
        return translated

    def _fitted_categories(self, feature: int) -> tuple[NDArray[Any], int]:
        """The feature's categories_ and how many of them a value can equal: all but a missing category."""
        categories = self.categories_[feature]
        missing_category = self._missing_seen[feature] and self._missing_is_category
        return categories, len(categories) - 1 if missing_category else len(categories)

    def _lookup_column(self, feature: int, column: Column, looked_up: Codes | None) -> Codes:
        """The column's codes among the feature's fitted categories, looked up unless given, checked against the
        policies."""
        codes = lookup(column, *self._fitted_categories(feature)) if looked_up is None else looked_up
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

    def _encode(self, codes: list[Codes], tables: list[NDArray[Any]]) -> NDArray[Any]:
        """The output for each feature's codes, looked up in its targets' tables (a negative code from the end)."""
        dtype = np.dtype(self.dtype)
        encode_codes = _native.encode_codes_f32 if dtype == np.float32 else _native.encode_codes_f64
        out = np.empty((len(codes[0]), len(tables)), dtype=dtype)
        encode_codes(codes, tables, out)
        return out

    def _lookup_table(self, feature: int, target: int) -> NDArray[Any]:
        """Encodings of the fitted categories followed by those of an unknown and of a missing value.

        A fitted missing category is the last of the categories, so MISSING
        (-1) picks it.
        """
        encodings = self.encodings_[feature * (len(self.encodings_) // len(self.categories_)) + target]
        means = np.atleast_1d(np.asarray(self.target_mean_, dtype=encodings.dtype))
        unknown = means[target] if self.handle_unknown == "value" else np.nan
        if self._missing_seen[feature] and self._missing_is_category:
            table = np.concatenate([encodings, [unknown], encodings[-1:]])
        else:
            table = np.concatenate([encodings, [unknown, np.nan]])
        return table.astype(np.dtype(self.dtype), copy=False)

    # -- checks and names ----------------------------------------------------

    def _columns(self, X: Any, *, reset: bool) -> tuple[list[Column], int]:
        columns, n_rows = split_columns(X)
        if reset or not self._has_fitted_features(X, len(columns)):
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

    def _has_fitted_features(self, X: Any, n_columns: int) -> bool:
        """Whether X has the fitted features, by name where fit had names: then validating them again, which costs
        more than a one-row transform, would find nothing to warn or complain about."""
        if n_columns != self.n_features_in_:
            return False
        names = feature_names(X)
        fitted = getattr(self, "feature_names_in_", None)
        if fitted is None:
            return names is None
        return names is not None and len(names) == len(fitted) and all(map(operator.eq, names, fitted))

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


class _FittedCodes(NamedTuple):
    """What fit_transform encodes after fitting: each feature's codes in first-seen order, MISSING for a missing
    value; for each (feature, target) its codes' encodings followed by a missing value's; or the cross-fitted
    output."""

    codes: list[Codes]
    tables: list[NDArray[Any]]
    cross_fitted: NDArray[Any] | None


# Each fitted estimator's lookup tables for transform, made on its first call and kept while it lives, outside
# its own state: that stays plain arrays and values, pickles without them, and a transform changes none of it.
_transform_table_cache: weakref.WeakKeyDictionary[TargetEncoder, tuple[tuple[Any, ...], list[NDArray[Any]]]] = (
    weakref.WeakKeyDictionary()
)
_transform_table_lock = threading.Lock()


def _transform_tables(encoder: TargetEncoder) -> list[NDArray[Any]]:
    """Every (feature, target)'s lookup table, rebuilt whenever the fitted state or a policy changed."""
    made_from = (
        encoder.encodings_,
        encoder.target_mean_,
        encoder.handle_unknown,
        encoder.handle_missing,
        encoder.dtype,
    )
    with _transform_table_lock:
        cached = _transform_table_cache.get(encoder)
    if cached is not None and all(old is new for old, new in zip(cached[0], made_from)):
        return cached[1]
    n_targets = len(encoder.encodings_) // len(encoder.categories_)
    tables = [encoder._lookup_table(j, k) for j in range(len(encoder.categories_)) for k in range(n_targets)]
    with _transform_table_lock:
        _transform_table_cache[encoder] = (made_from, tables)
    return tables


def _used_count(codes: Codes, category_count: int) -> int:
    """How many of the categories some row has: the listed count, unless only counting can tell."""
    if category_count < 2**24:
        return category_count
    return int(np.count_nonzero(np.bincount(codes[codes >= 0], minlength=category_count)))


def _used_with_missing(table: NDArray[Any], used: NDArray[np.bool_]) -> NDArray[Any]:
    """The encodings of the used categories of a fitted table, then the missing value's, its last entry."""
    if used.all():
        return table
    return np.append(table[:-1][used], table[-1:])


def _with_missing_encoding(table: NDArray[Any], missing_category: bool) -> NDArray[Any]:
    """A fitted table whose last entry, the missing value's, is NaN unless the missing value is a category."""
    if missing_category:
        return table
    with_nan = table.copy()
    with_nan[-1] = np.nan
    return with_nan


def _sorted_with_missing(categories: NDArray[Any], missing_category: bool) -> NDArray[np.intp]:
    """Positions of the categories in sorted order, followed by the missing category's when it is one."""
    order = sort_order(categories)
    return np.append(order, len(categories)) if missing_category else order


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
