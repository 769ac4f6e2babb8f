"""The estimator on Dask collections: statistics per partition, a tree reduction, a lookup per partition.

A fit computes, on each partition, each feature's row count and target sums
per category (and per fold for the cross-fitted fit_transform) natively;
Dask adds those small tables up in a tree; the client blends the totals
natively into the fitted state an in-memory fit builds. Dask is imported
only when a Dask collection is given, so it stays an optional dependency.
"""

from __future__ import annotations

import copy
import functools
import numbers
import sys
from collections.abc import Callable, Sequence
from typing import TYPE_CHECKING, Any, NamedTuple, TypeVar

import numpy as np
import pandas as pd
from numpy.typing import NDArray
from sklearn import get_config
from sklearn.utils import check_random_state
from sklearn.utils.validation import check_is_fitted, validate_data

from . import _native
from ._columns import MISSING, factorize, lookup, split_columns
from ._target import check_same_length, class_matrix, continuous_matrix, labels_of, prepare_target

if TYPE_CHECKING:
    from ._encoder import TargetEncoder

Method = TypeVar("Method", bound=Callable[..., Any])

# Partial results a reduction step adds up: few, so that no step holds many tables at once.
_SPLIT_EVERY = 8


def is_dask_collection(value: object) -> bool:
    """Whether value is a Dask collection; without importing Dask, which no collection exists without."""
    dask = sys.modules.get("dask")
    return dask is not None and bool(dask.is_dask_collection(value))


def dispatching(method: Method) -> Method:
    """The estimator's method, run on Dask when X (or y) is a Dask collection."""
    dask_method = _DASK_METHODS[method.__name__]

    @functools.wraps(method)
    def dispatched(encoder: TargetEncoder, X: Any, *args: Any, **kwargs: Any) -> Any:
        y = args[0] if args else kwargs.get("y")
        if is_dask_collection(X):
            return dask_method(encoder, X, *args, **kwargs)
        if is_dask_collection(y):
            raise TypeError(
                f"y is a Dask collection but X is a {type(X).__name__}: pass both as Dask collections, "
                "partitioned alike, or both in memory."
            )
        return method(encoder, X, *args, **kwargs)

    return dispatched  # type: ignore[return-value]


# -- the partitions ------------------------------------------------------------


def _parts_of_x(X: Any) -> tuple[list[Any], Any]:
    """X's partitions as delayed objects (a 2-D array's blocks spanning every column), and an empty sample of X."""
    import dask.array as da
    import dask.dataframe as dd

    if isinstance(X, dd.DataFrame):
        return list(X.to_delayed()), X._meta
    if isinstance(X, da.Array):
        if X.ndim != 2:
            split_columns(np.empty((0,) * X.ndim, dtype=X.dtype))  # the in-memory message for a wrong shape
        whole_rows = X.rechunk({1: -1})
        return list(whole_rows.to_delayed()[:, 0]), np.empty((0, X.shape[1]), dtype=X.dtype)
    raise TypeError(f"X must be a dask.dataframe.DataFrame or a 2-D dask.array.Array; got {type(X).__name__}.")


def _parts_of_y(y: Any, X: Any, x_parts: int) -> list[Any]:
    """y's partitions as delayed objects, one per partition of X."""
    import dask.array as da
    import dask.dataframe as dd

    if isinstance(y, dd.Series):
        parts = list(y.to_delayed())
        if isinstance(X, dd.DataFrame):  # counted as given: read apart, Dask may split them differently
            x_parts, y_parts = X.npartitions, y.npartitions
    elif isinstance(y, da.Array) and y.ndim in (1, 2):
        if isinstance(X, da.Array) and not (np.isnan(X.shape[0]) or np.isnan(y.shape[0])):
            check_same_length(X.shape[0], y.shape[0])
            y = y.rechunk({0: X.chunks[0]})
        parts = list(y.to_delayed().reshape(-1)) if y.ndim == 1 else list(y.rechunk({1: -1}).to_delayed()[:, 0])
    elif is_dask_collection(y):
        raise TypeError(f"y must be a dask.dataframe.Series or a 1-D dask.array.Array; got {type(y).__name__}.")
    else:
        raise TypeError(
            f"X is a Dask collection, so y must be one too (a dask.dataframe.Series or a 1-D dask.array.Array, "
            f"partitioned as X is); got {type(y).__name__}."
        )
    if not (isinstance(y, dd.Series) and isinstance(X, dd.DataFrame)):
        y_parts = len(parts)
    if y_parts != x_parts:
        raise ValueError(f"X and y must be partitioned alike: X has {x_parts} partitions and y has {y_parts}.")
    return parts


def _per_partition(function: Callable[..., Any], X: Any, y: Any, *args: Any) -> list[Any] | None:
    """function(X's partition, y's partition, partition index, *args) of every partition, as delayed objects,
    when X is a Dask DataFrame and y a Dask Series; else None.

    Taken apart, a read of X's columns and one of y's column may split the same files into different partitions
    (Dask reads a narrow projection into fewer, larger ones); mapped together, Dask reads them alike.
    """
    import dask.dataframe as dd

    if not (isinstance(X, dd.DataFrame) and isinstance(y, dd.Series)):
        return None
    # The results are no data frames: meta is only a placeholder, which nothing compares them with.
    results = dd.map_partitions(
        _numbered, X, y, function, *args, meta=X._meta, enforce_metadata=False, align_dataframes=False
    )
    return list(results.to_delayed())


def _numbered(x_part: Any, y_part: Any, function: Callable[..., Any], *args: Any, partition_info: Any = None) -> Any:
    return function(x_part, y_part, partition_info["number"] if partition_info else 0, *args)


def _tree_reduce(parts: list[Any], combine: Callable[..., Any]) -> Any:
    """One delayed result combining parts in a tree of steps of at most _SPLIT_EVERY parts each."""
    from dask.delayed import delayed

    step = delayed(combine, pure=True)
    while len(parts) > 1:
        parts = [step(*parts[first : first + _SPLIT_EVERY]) for first in range(0, len(parts), _SPLIT_EVERY)]
    return parts[0]


def _compute(value: Any) -> Any:
    from dask.base import compute

    return compute(value)[0]


# -- the target ----------------------------------------------------------------


class _LabelSummary(NamedTuple):
    """What fixing the target's type and classes needs of a part of y: its distinct labels, or, once its labels
    are seen to be non-integral floats, only one of them (which shows the target continuous); and one
    non-finite label if it has any."""

    rows: int
    distinct: NDArray[Any]


def _label_summary(y: Any, need_classes: bool) -> _LabelSummary:
    labels = labels_of(y)
    if labels.dtype.kind == "f":
        bad = labels[~np.isfinite(labels)][:1]
        if len(bad):
            return _LabelSummary(len(labels), bad)
        if not need_classes:
            fraction = labels[labels != np.floor(labels)][:1]
            if len(fraction):
                return _LabelSummary(len(labels), fraction)
    return _LabelSummary(len(labels), pd.unique(labels))


def _combined_labels(need_classes: bool, *summaries: _LabelSummary) -> _LabelSummary:
    rows = sum(summary.rows for summary in summaries)
    return _label_summary(np.concatenate([summary.distinct for summary in summaries]), need_classes)._replace(rows=rows)


class _TargetPlan(NamedTuple):
    """How every partition turns its part of y into encoded targets."""

    target_type: str
    classes: NDArray[Any] | None
    dtype: np.dtype[Any]

    def matrix(self, y: Any) -> NDArray[Any]:
        labels = labels_of(y)
        if self.classes is None:
            return continuous_matrix(labels, self.dtype)
        class_of_rows = pd.Index(self.classes).get_indexer(labels)
        return class_matrix(class_of_rows, len(self.classes), self.target_type, self.dtype)


def _target_plan(encoder: TargetEncoder, y_parts: list[Any], dtype: np.dtype[Any]) -> _TargetPlan:
    """The target's type and classes, from a reduction of y's distinct labels; a continuous target needs none."""
    from dask.delayed import delayed

    if encoder.target_type == "continuous":
        return _TargetPlan("continuous", None, dtype)
    need_classes = encoder.target_type != "auto"
    summaries = [delayed(_label_summary, pure=True)(part, need_classes) for part in y_parts]
    summary = _compute(_tree_reduce(summaries, functools.partial(_combined_labels, need_classes)))
    if summary.rows == 0:
        return _TargetPlan("continuous", None, dtype)  # no rows: the fit reports that
    # The in-memory checks on the distinct labels decide as they would on all of y.
    target = prepare_target(summary.distinct, len(summary.distinct), encoder.target_type, dtype)
    return _TargetPlan(target.target_type, target.classes, dtype)


# -- statistics ----------------------------------------------------------------


class _Folds(NamedTuple):
    """Each row's fold: drawn uniformly per partition from a generator seeded by (seed, partition index)."""

    fold_count: int
    seed: int | None

    def of_rows(self, partition: int, n_rows: int) -> NDArray[np.int64]:
        if self.seed is None:
            return np.zeros(n_rows, dtype=np.int64)
        return np.random.default_rng([self.seed, partition]).integers(self.fold_count, size=n_rows, dtype=np.int64)


class _FeatureTable(NamedTuple):
    """One feature's statistics: its categories; per category, then for missing values, and per fold, the row
    count (counts[c, f]) and per encoded target the target sum (sums[c, f, k])."""

    categories: NDArray[Any]
    counts: NDArray[np.int64]
    sums: NDArray[Any]


class _Statistics(NamedTuple):
    """A fit's statistics over some partitions: rows of X and of y, each feature's table, and per fold the rows
    and target sums."""

    x_rows: int
    y_rows: int
    features: list[_FeatureTable]
    fold_counts: NDArray[np.int64]
    fold_sums: NDArray[Any]


def _category_sums(codes: NDArray[np.int64], values: NDArray[Any], size: int) -> NDArray[Any]:
    native = _native.category_sums_f32 if values.dtype == np.float32 else _native.category_sums_f64
    sums: NDArray[Any] = native(codes, values, size)
    return sums


def _partition_statistics(X: Any, y: Any, partition: int, plan: _TargetPlan, folds: _Folds) -> _Statistics:
    columns, x_rows = split_columns(X)
    y_rows = len(labels_of(y))
    if x_rows != y_rows:  # reported with the totals once every partition is counted
        return _Statistics(x_rows, y_rows, [], np.zeros(folds.fold_count, np.int64), np.zeros((folds.fold_count, 0)))
    targets = plan.matrix(y)
    fold_of_rows = folds.of_rows(partition, x_rows)
    features = []
    for column in columns:
        codes, categories = _present_categories(*factorize(column))
        codes = np.where(codes == MISSING, len(categories), codes).astype(np.int64)
        keys = codes * folds.fold_count + fold_of_rows
        size = (len(categories) + 1) * folds.fold_count
        counts = np.bincount(keys, minlength=size).reshape(-1, folds.fold_count)
        sums = _category_sums(keys, targets, size).reshape(-1, folds.fold_count, targets.shape[1])
        features.append(_FeatureTable(categories, counts, sums))
    fold_counts = np.bincount(fold_of_rows, minlength=folds.fold_count)
    fold_sums = _category_sums(fold_of_rows, targets, folds.fold_count)
    return _Statistics(x_rows, y_rows, features, fold_counts, fold_sums)


def _present_categories(codes: NDArray[Any], categories: NDArray[Any]) -> tuple[NDArray[Any], NDArray[Any]]:
    """The codes renumbered over the categories some row has: a category column lists every category of its
    dtype, and a fit keeps only those its rows have."""
    present = np.bincount(codes[codes != MISSING], minlength=len(categories)) > 0
    if present.all():
        return codes, categories
    rank = np.cumsum(present) - 1
    return np.where(codes == MISSING, MISSING, rank[codes]), categories[present]


def _merged_tables(tables: Sequence[_FeatureTable]) -> _FeatureTable:
    """One feature's statistics over the partitions of all the tables; categories in first-seen order."""
    codes, uniques = pd.factorize(np.concatenate([table.categories for table in tables]))
    categories = np.asarray(uniques)
    # Every table's rows: its categories' merged codes, then its missing values' row, which stays last.
    keys, first = [], 0
    for table in tables:
        keys.append(np.append(codes[first : first + len(table.categories)], len(categories)))
        first += len(table.categories)
    key_of_rows = np.concatenate(keys).astype(np.int64)
    fold_count, n_targets = tables[0].sums.shape[1:]
    stacked_counts = np.concatenate([table.counts for table in tables])
    # Counts are whole numbers, exact as bincount's float64 weights up to 2**53.
    counts = np.column_stack(
        [np.bincount(key_of_rows, stacked_counts[:, fold], len(categories) + 1) for fold in range(fold_count)]
    ).astype(np.int64)
    stacked = np.concatenate([table.sums for table in tables]).reshape(len(key_of_rows), -1)
    sums = _category_sums(key_of_rows, stacked, len(categories) + 1).reshape(-1, fold_count, n_targets)
    return _FeatureTable(categories, counts, sums)


def _combined_statistics(*parts: _Statistics) -> _Statistics:
    counted = [part for part in parts if part.features]
    x_rows = sum(part.x_rows for part in parts)
    y_rows = sum(part.y_rows for part in parts)
    if len(counted) < len(parts) or x_rows != y_rows:
        return _Statistics(x_rows, y_rows, [], parts[0].fold_counts, parts[0].fold_sums)
    features = [_merged_tables(tables) for tables in zip(*(part.features for part in parts))]
    fold_counts = np.sum([part.fold_counts for part in parts], axis=0)
    fold_sums = np.sum([part.fold_sums for part in parts], axis=0, dtype=parts[0].fold_sums.dtype)
    return _Statistics(x_rows, y_rows, features, fold_counts, fold_sums)


# -- fit -----------------------------------------------------------------------


class _Fitted(NamedTuple):
    """What a Dask fit leaves besides the fitted state: every feature's statistics, for a cross-fit."""

    statistics: _Statistics
    plan: _TargetPlan


def _fit_statistics(encoder: TargetEncoder, X: Any, y: Any, folds: _Folds) -> _Fitted:
    from dask.delayed import delayed

    encoder._check_params()
    x_parts, sample = _parts_of_x(X)
    split_columns(sample)  # the in-memory checks of the columns' dtypes
    validate_data(encoder, sample, reset=True, skip_check_array=True)
    if not encoder.n_features_in_:
        encoder._columns(np.empty((1, 0)), reset=True)  # the in-memory error for no features
    y_parts = _parts_of_y(y, X, len(x_parts))
    dtype = np.dtype(encoder.dtype)
    plan = _target_plan(encoder, y_parts, dtype)
    partials = _per_partition(_partition_statistics, X, y, plan, folds)
    if partials is None:
        partials = [
            delayed(_partition_statistics, pure=True)(x_part, y_part, index, plan, folds)
            for index, (x_part, y_part) in enumerate(zip(x_parts, y_parts))
        ]
    statistics: _Statistics = _compute(_tree_reduce(partials, _combined_statistics))
    check_same_length(statistics.x_rows, statistics.y_rows)
    if not statistics.features:  # partitions of X and y of different lengths whose totals agree
        raise ValueError("X and y must be partitioned alike: some partitions of X and y differ in length.")
    if statistics.x_rows == 0:
        encoder._columns(sample, reset=True)  # the in-memory error for no rows
    return _Fitted(statistics, plan)


def _blend(counts: NDArray[np.int64], sums: NDArray[Any], priors: NDArray[Any], encoder: TargetEncoder) -> Any:
    native = _native.blend_f32 if sums.dtype == np.float32 else _native.blend_f64
    encoded = native(
        np.ascontiguousarray(counts, dtype=np.int64),
        np.ascontiguousarray(sums),
        np.ascontiguousarray(priors, dtype=sums.dtype),
        float(encoder.smoothing),
        int(encoder.min_samples_leaf),
    )
    return encoded[:, 0]


def _store(encoder: TargetEncoder, fitted: _Fitted) -> None:
    """Blends the statistics summed over the folds into the fitted state, as an in-memory fit of all rows."""
    statistics, plan = fitted.statistics, fitted.plan
    dtype = plan.dtype
    total_sums = statistics.fold_sums.sum(axis=0, dtype=dtype)
    means = [total_sums[k] / dtype.type(statistics.x_rows) for k in range(len(total_sums))]
    categories, missing_seen = [], []
    tables: list[list[NDArray[Any]]] = [[] for _ in means]
    for j, table in enumerate(statistics.features):
        missing = bool(table.counts[-1].sum())
        if missing and encoder.handle_missing == "error":
            raise ValueError(f"Feature {encoder._feature_name(j)!r} has missing values and handle_missing='error'.")
        size = len(table.categories) + missing
        counts = table.counts[:size].sum(axis=1)
        for k, mean in enumerate(means):
            sums = table.sums[:size, :, k].sum(axis=1, dtype=dtype)
            tables[k].append(_blend(counts, sums, np.full(size, mean, dtype=dtype), encoder))
        categories.append(table.categories)
        missing_seen.append(missing)
    encoder._store_fitted(categories, missing_seen, tables, means, plan.target_type, plan.classes)


def fit(encoder: TargetEncoder, X: Any, y: Any) -> TargetEncoder:
    _store(encoder, _fit_statistics(encoder, X, y, _Folds(1, None)))
    return encoder


# -- transform -----------------------------------------------------------------


def _output_kind(encoder: TargetEncoder, X: Any) -> str:
    """ "frame" or "array": the input's kind unless set_output asks for pandas."""
    import dask.dataframe as dd

    configured = getattr(encoder, "_sklearn_output_config", {}).get("transform", get_config()["transform_output"])
    if configured == "pandas":
        return "frame"
    if configured != "default":
        raise ValueError(
            f"set_output(transform={configured!r}) has no Dask counterpart: use 'default' (the input's kind) "
            "or 'pandas' (a dask.dataframe.DataFrame)."
        )
    return "frame" if isinstance(X, dd.DataFrame) else "array"


def _lazy_output(
    encoder: TargetEncoder, X: Any, encode: Callable[..., NDArray[Any]], *args: Any, fitted_on: Any = None
) -> Any:
    """encode(partition, partition index, *args) on every partition of X, as a Dask collection of the output kind.

    fitted_on, the y X was fitted with, is read beside X so that X is split into the partitions of that fit.
    """
    import dask.dataframe as dd

    names = [str(name) for name in encoder.get_feature_names_out()]
    dtype = np.dtype(encoder.dtype)
    kind = _output_kind(encoder, X)
    # Dask loses track of a scattered value in an array turned into a data frame, which then gets it once per graph.
    scattered = isinstance(X, dd.DataFrame) or kind == "array"
    args = tuple(_shared(arg, scattered) for arg in args)
    if isinstance(X, dd.DataFrame):
        meta = pd.DataFrame({name: np.empty(0, dtype=dtype) for name in names}, index=X._meta.index[:0])
        if isinstance(fitted_on, dd.Series):
            return dd.map_partitions(
                _frame_partition_beside,
                X,
                fitted_on,
                encode,
                names,
                *args,
                meta=meta,
                enforce_metadata=False,
                align_dataframes=False,
            )
        return X.map_partitions(_frame_partition, encode, names, *args, meta=meta, enforce_metadata=False)
    whole_rows = X.rechunk({1: -1})
    array = whole_rows.map_blocks(
        _array_block,
        encode,
        *args,
        dtype=dtype,
        chunks=(whole_rows.chunks[0], (len(names),)),
        meta=np.empty((0, len(names)), dtype=dtype),
    )
    return dd.from_dask_array(array, columns=names) if kind == "frame" else array


def _frame_partition(
    part: pd.DataFrame, encode: Callable[..., NDArray[Any]], names: list[str], *args: Any, partition_info: Any = None
) -> pd.DataFrame:
    index = partition_info["number"] if partition_info else 0
    # The encodings are a new array of this partition's alone: the frame takes it rather than a copy.
    return pd.DataFrame(encode(part, index, *args), index=part.index, columns=names, copy=False)


def _frame_partition_beside(
    part: pd.DataFrame,
    _: Any,
    encode: Callable[..., NDArray[Any]],
    names: list[str],
    *args: Any,
    partition_info: Any = None,
) -> pd.DataFrame:
    return _frame_partition(part, encode, names, *args, partition_info=partition_info)


def _shared(value: Any, scattered: bool) -> Any:
    """value as every partition's task refers to it: if scattered, sent to each worker once when a distributed
    client is active, else one task of the graph; never copied into each partition's task."""
    from dask.delayed import delayed

    if scattered:
        try:
            from distributed import get_client

            # In a list, so that a tuple is sent whole rather than as one future per item.
            [value] = get_client().scatter([value], broadcast=True, hash=False)
        except (ImportError, ValueError):  # no distributed client
            pass
    return delayed(value, pure=True, traverse=False)


def _array_block(block: NDArray[Any], encode: Callable[..., NDArray[Any]], *args: Any, block_info: Any = None) -> Any:
    index = block_info[0]["chunk-location"][0] if block_info else 0
    return encode(block, index, *args)


def _encoded_by(part: Any, index: int, encoder: TargetEncoder) -> NDArray[Any]:
    encoded: NDArray[Any] = encoder.transform(part)
    return encoded


def _snapshot(encoder: TargetEncoder) -> TargetEncoder:
    """A copy of the fitted encoder giving plain arrays: a lazy result keeps it even if the encoder is refitted."""
    snapshot = copy.deepcopy(encoder)
    snapshot.set_output(transform="default")
    return snapshot


def transform(encoder: TargetEncoder, X: Any) -> Any:
    check_is_fitted(encoder)
    _, sample = _parts_of_x(X)
    split_columns(sample)
    validate_data(encoder, sample, reset=False, skip_check_array=True)
    return _lazy_output(encoder, X, _encoded_by, _snapshot(encoder))


# -- cross-fitting -------------------------------------------------------------


class _FoldEncodings(NamedTuple):
    """For every feature, its merged categories and per (category or missing, fold) the encodings of each
    encoded target."""

    categories: list[NDArray[Any]]
    encodings: list[NDArray[Any]]
    missing_is_nan: bool


def _fold_encodings(encoder: TargetEncoder, fitted: _Fitted) -> _FoldEncodings:
    """Each fold's encodings: the blend of the statistics of the rows outside the fold, with their own target mean."""
    statistics, dtype = fitted.statistics, fitted.plan.dtype
    fold_count = len(statistics.fold_counts)
    training_rows = statistics.x_rows - statistics.fold_counts
    if not training_rows.all():
        raise ValueError(
            "Every row fell into one fold, so no rows are left to fit it on: use more rows or fewer folds."
        )
    others = [np.arange(fold_count) != fold for fold in range(fold_count)]
    # Sums over the other folds rather than totals less the fold's own, which could cancel.
    training_sums = np.stack([statistics.fold_sums[other].sum(axis=0, dtype=dtype) for other in others])
    priors = training_sums / training_rows[:, np.newaxis].astype(dtype)
    encodings = []
    for table in statistics.features:
        counts = np.stack([table.counts[:, other].sum(axis=1) for other in others], axis=1)
        by_target = []
        for k in range(priors.shape[1]):
            sums = np.stack([table.sums[:, other, k].sum(axis=1, dtype=dtype) for other in others], axis=1)
            prior = np.broadcast_to(priors[:, k], counts.shape)
            by_target.append(_blend(counts.ravel(), sums.ravel(), prior.ravel(), encoder).reshape(counts.shape))
        encodings.append(np.stack(by_target, axis=2))
    categories = [table.categories for table in statistics.features]
    return _FoldEncodings(categories, encodings, not encoder._missing_is_category)


def _cross_encoded(part: Any, index: int, fold_encodings: _FoldEncodings, folds: _Folds) -> NDArray[Any]:
    columns, n_rows = split_columns(part)
    fold_of_rows = folds.of_rows(index, n_rows)
    n_targets = fold_encodings.encodings[0].shape[2]
    out = np.empty((n_rows, len(columns) * n_targets), dtype=fold_encodings.encodings[0].dtype)
    for j, column in enumerate(columns):
        categories = fold_encodings.categories[j]
        codes = lookup(column, categories, len(categories))
        missing = codes == MISSING
        codes[missing] = len(categories)
        out[:, j * n_targets : (j + 1) * n_targets] = fold_encodings.encodings[j][codes, fold_of_rows]
        if fold_encodings.missing_is_nan:
            out[missing, j * n_targets : (j + 1) * n_targets] = np.nan
    return out


def _fold_seed(random_state: Any) -> int:
    """The seed of every partition's fold generator: random_state itself when it is an integer."""
    if isinstance(random_state, numbers.Integral) and not isinstance(random_state, bool):
        return int(random_state)
    return int(check_random_state(random_state).randint(np.iinfo(np.int32).max))


def fit_transform(encoder: TargetEncoder, X: Any, y: Any, groups: Any = None) -> Any:
    encoder._check_params()
    if groups is not None:
        raise ValueError("groups cannot be used with Dask collections: folds are drawn per row.")
    if encoder.cv is None:
        return transform(fit(encoder, X, y), X)
    if not isinstance(encoder.cv, numbers.Integral):
        raise ValueError(
            f"cv must be an integer or None for Dask collections, whose folds are drawn per row; got {encoder.cv!r}."
        )
    folds = _Folds(int(encoder.cv), _fold_seed(encoder.random_state))
    fitted = _fit_statistics(encoder, X, y, folds)
    _store(encoder, fitted)
    return _lazy_output(encoder, X, _cross_encoded, _fold_encodings(encoder, fitted), folds, fitted_on=y)


_DASK_METHODS: dict[str, Callable[..., Any]] = {"fit": fit, "fit_transform": fit_transform, "transform": transform}
