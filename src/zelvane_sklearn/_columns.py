"""Turning the columns of arrays and data frames into integer category codes.

Every function here works a whole column at a time through the hash tables
of NumPy, pandas or polars; none loops over rows in Python. A code is the
position of the value's category in the column's categories; MISSING marks a
missing value (None, NaN, pandas.NA, NaT, a polars null) and UNKNOWN a value
that is not one of the given categories.
"""

from __future__ import annotations

import threading
import weakref
from collections.abc import Callable, Sequence
from itertools import repeat
from typing import Any, Union, cast

import numpy as np
import pandas as pd
from numpy.typing import NDArray

from . import _native

MISSING = -1
UNKNOWN = -2

Codes = NDArray[np.integer[Any]]
# One column of the input: a 1-D NumPy array, a pandas Series or a polars Series.
Column = Union[NDArray[Any], "pd.Series[Any]", Any]

_NUMPY_KINDS = frozenset("biufUSO")
_WHOLE_KINDS = frozenset("biu")
# Whole numbers spanning at most this many numbers per row, and fewer than the limit, are coded by offset.
_OFFSET_SPAN_PER_ROW = 2
_OFFSET_SPAN_LIMIT = 2**24
# Rows up to which a polars string column is looked up as NumPy objects.
_FEW_ROWS = 64


# Each signed integer dtype narrower than 64 bits, with the largest number it holds.
_NARROW_SIGNED: list[tuple[np.dtype[np.signedinteger[Any]], int]] = [
    (np.dtype(width), int(np.iinfo(width).max)) for width in (np.int8, np.int16, np.int32)
]


def narrowest_signed(largest: int) -> np.dtype[np.signedinteger[Any]]:
    """The narrowest signed integer dtype that holds every number from UNKNOWN to largest."""
    for dtype, limit in _NARROW_SIGNED:
        if largest <= limit:
            return dtype
    return np.dtype(np.int64)


def _polars_module(frame: object) -> Any:
    module = type(frame).__module__
    if not module.startswith("polars"):
        return None
    import polars as pl

    return pl


def split_columns(X: Any) -> tuple[list[Column], int]:
    """The columns of X and its number of rows; X's own data is only read."""
    if isinstance(X, pd.DataFrame):
        columns: list[Column] = [column for _, column in X.items()]
        for column in columns:
            _check_pandas_dtype(column)
        return columns, X.shape[0]
    pl = _polars_module(X)
    if pl is not None and isinstance(X, pl.DataFrame):
        for name, dtype in X.schema.items():
            _check_polars_dtype(pl, name, dtype)
        return list(X.get_columns()), X.height
    if hasattr(X, "toarray") or type(X).__module__.startswith("scipy.sparse"):
        raise TypeError("Sparse data is not supported: pass a dense array or a data frame.")
    array = np.asarray(X)
    if array.ndim != 2:
        raise ValueError(
            f"Expected a 2-dimensional array, got {array.ndim} dimension(s) instead. Reshape your data "
            "with array.reshape(-1, 1) if it has a single feature or array.reshape(1, -1) if it has a single sample."
        )
    if array.dtype.kind == "c":
        raise ValueError("Complex data not supported.")
    if array.dtype.kind not in _NUMPY_KINDS:
        raise TypeError(f"Arrays of dtype {array.dtype} are not supported: use numbers, strings or objects.")
    return [array[:, j] for j in range(array.shape[1])], array.shape[0]


def _check_pandas_dtype(column: Any) -> None:
    """Raises for a column of a dtype no category can come from, naming it by the Series' name, its column's."""
    name = column.name
    dtype = column.dtype
    if isinstance(dtype, pd.CategoricalDtype):
        dtype = dtype.categories.dtype
    kind = getattr(dtype, "kind", "O")
    if kind == "c":
        raise ValueError(f"Complex data not supported (column {name!r}).")
    if kind not in _NUMPY_KINDS:
        raise TypeError(f"Column {name!r} has dtype {column.dtype}, which is not supported.")


def _check_polars_dtype(pl: Any, name: str, dtype: Any) -> None:
    if dtype.is_numeric() or dtype in (pl.String, pl.Boolean, pl.Null, pl.Categorical) or isinstance(dtype, pl.Enum):
        return
    raise TypeError(f"Column {name!r} has dtype {dtype}, which is not supported.")


def factorize_columns(columns: Sequence[Column]) -> list[tuple[Codes, NDArray[Any]]]:
    """Each column's codes and its categories, in the order the codes number them.

    A column that brings its own categories (pandas category, polars Enum)
    keeps them all, even those no row has, and its own codes at their own
    integer width. Whole numbers that span few values are coded by their
    offsets from the least of them, all such columns in one pass over the
    rows, with every number from the least to the greatest as categories.
    """
    offsets = _offset_coded([_whole_numbers(column) for column in columns])
    texts = _factorized_arrow_texts(columns)
    polars_texts = _factorized_polars_texts([column if text is None else None for column, text in zip(columns, texts)])
    string_objects = _factorized_string_objects(columns)
    return [
        _factorize(column) if not any(coded) else cast(Any, next(item for item in coded if item is not None))
        for column, *coded in zip(columns, offsets, texts, polars_texts, string_objects)
    ]


def factorize(column: Column) -> tuple[Codes, NDArray[Any]]:
    """factorize_columns of one column."""
    return factorize_columns([column])[0]


def _factorize(column: Column) -> tuple[Codes, NDArray[Any]]:
    pl = _polars_module(column)
    if pl is not None:
        return _factorize_polars(pl, column)
    if isinstance(column, pd.Series) and isinstance(column.dtype, pd.CategoricalDtype):
        return _category_codes(column), _plain(column.dtype.categories)
    raw_codes, uniques = pd.factorize(_normalised(column))
    return raw_codes.astype(narrowest_signed(len(uniques))), _plain(uniques)


def _whole_numbers(column: Column) -> tuple[NDArray[Any], NDArray[np.bool_] | None] | None:
    """The values of an integer or boolean column and its missing mask (None for none), or None for another
    column."""
    pl = _polars_module(column)
    if pl is not None:
        dtype = cast(Any, column).dtype
        if not (dtype.is_integer() or dtype == pl.Boolean):
            return None
        values, missing = _polars_values(pl, column)
        return values, missing if missing.any() else None
    if isinstance(column, np.ndarray):
        return (column, None) if column.dtype.kind in _WHOLE_KINDS else None
    if not isinstance(column, pd.Series):
        return None
    if isinstance(column.dtype, np.dtype):
        return (column.to_numpy(), None) if column.dtype.kind in _WHOLE_KINDS else None
    if isinstance(column.array, (pd.arrays.IntegerArray, pd.arrays.BooleanArray)):
        numpy_dtype = cast(Any, column.dtype).numpy_dtype
        missing = column.isna().to_numpy()
        return column.to_numpy(dtype=numpy_dtype, na_value=numpy_dtype.type(0)), missing if missing.any() else None
    return None


def _natively_read(values: NDArray[Any], missing: NDArray[np.bool_] | None) -> NDArray[Any] | None:
    """Whole numbers as the native offset coding reads them: booleans as bytes, in the machine's byte order, a
    missing value replaced by a present one, which leaves the bounds as they are; None for values it cannot read
    (unsigned 64-bit ones) and for no value present."""
    if len(values) == 0 or (values.dtype.kind == "u" and values.dtype.itemsize > 4):
        return None
    if missing is not None:
        present = int(np.argmin(missing))
        if missing[present]:
            return None
        values = np.where(missing, values[present], values)
    if not values.dtype.isnative or not values.flags.aligned:
        values = values.astype(values.dtype.newbyteorder("="))  # a new array, which NumPy aligns
    return values.view(np.uint8) if values.dtype.kind == "b" else values


def _offset_coded(
    numbers: Sequence[tuple[NDArray[Any], NDArray[np.bool_] | None] | None],
) -> list[tuple[Codes, NDArray[Any]] | None]:
    """For each column's whole numbers and missing mask (None for a column of other values), its codes by offset
    from the least present number, with every number from it to the greatest as categories, those no row has
    among them; None where the numbers span too many values for that."""
    # Each column the native coding can read: its values as read, missing mask and own dtype.
    readable: dict[int, tuple[NDArray[Any], NDArray[np.bool_] | None, np.dtype[Any]]] = {}
    for position, whole in enumerate(numbers):
        if whole is None:
            continue
        read = _natively_read(*whole)
        if read is not None:
            readable[position] = read, whole[1], whole[0].dtype
    coded: list[tuple[Codes, NDArray[Any]] | None] = [None] * len(numbers)
    if not readable:
        return coded
    bounds = _native.whole_number_bounds([read for read, _, _ in readable.values()])
    chosen: list[tuple[int, int, int]] = []
    for (position, (read, _, _)), (least, greatest) in zip(readable.items(), bounds):
        span = greatest - least
        if span < _OFFSET_SPAN_LIMIT and span <= _OFFSET_SPAN_PER_ROW * len(read):
            chosen.append((position, least, span))
    offsets = _offsets([(*readable[position][:2], least, span) for position, least, span in chosen])
    for (position, least, span), column_codes in zip(chosen, offsets):
        coded[position] = column_codes, _whole_categories(readable[position][2], least, span)
    return coded


def _offsets(
    columns: Sequence[tuple[NDArray[Any], NDArray[np.bool_] | None, int, int]],
) -> list[Codes]:
    """For each column's natively read values, missing mask, least value and span: the values' offsets from the
    least (UNKNOWN for one more than span above it or below it), MISSING for a missing value; every column of a
    tile of rows together."""
    if not columns:
        return []
    codes = [np.empty(len(values), dtype=narrowest_signed(span)) for values, _, _, span in columns]
    _native.offset_codes(
        [values for values, _, _, _ in columns],
        [least for _, _, least, _ in columns],
        [span for _, _, _, span in columns],
        UNKNOWN,
        codes,
    )
    for (_, missing, _, _), column_codes in zip(columns, codes):
        if missing is not None:
            column_codes[missing] = MISSING
    return codes


def _whole_categories(dtype: np.dtype[Any], least: int, span: int) -> NDArray[Any]:
    """Every whole number (or boolean) from least to least + span, of the values' own dtype."""
    if dtype.kind == "b":
        return np.array([False, True])[least : least + span + 1]
    return np.arange(least, least + span + 1, dtype=dtype.newbyteorder("="))


def offset_translations(
    columns: Sequence[Column], fitted: Sequence[tuple[NDArray[Any], int]], n_rows: int
) -> list[tuple[Codes, Codes] | None]:
    """For each whole-number column whose fitted categories (the first count of them) are whole numbers of its
    kind, spanning at most n_rows numbers: its values' offsets from the least category (MISSING for a missing
    value, UNKNOWN for a value outside the categories' span), and the code among the categories of each offset
    (UNKNOWN for none) followed by UNKNOWN, which the offset UNKNOWN picks from the end; None for any other column.
    All such columns are read in one pass over the rows."""
    chosen: list[tuple[int, NDArray[Any], NDArray[np.bool_] | None, int, Codes]] = []
    # A translation has two entries at least, so a single row never pays for one.
    for position, (column, (categories, count)) in enumerate(zip(columns, fitted) if n_rows > 1 else ()):
        offsets = _cached(categories, count, _offset_positions)
        whole = None if offsets is None or len(offsets[2]) > n_rows else _whole_numbers(column)
        if whole is None:
            continue
        values, missing = whole
        if offsets[0] != (values.dtype.kind == "b"):
            continue
        read = _natively_read(values, missing)
        if read is not None:
            chosen.append((position, read, missing, offsets[1], offsets[2]))
    translations: list[tuple[Codes, Codes] | None] = [None] * len(columns)
    offsets = _offsets([(read, missing, least, len(positions) - 2) for _, read, missing, least, positions in chosen])
    for (position, _, _, _, positions), column_codes in zip(chosen, offsets):
        translations[position] = column_codes, positions
    return translations


def _offset_positions(categories: NDArray[Any]) -> tuple[bool, int, Codes] | None:
    """Whether categories that are whole numbers are booleans, the least of them, and the code of each number from
    it to the greatest (UNKNOWN for one that is no category) followed by UNKNOWN; None for other categories, and
    for numbers that the native offset coding cannot read or that span too many values."""
    kind: str = categories.dtype.kind
    if kind == "O" and len(categories):
        # Whole numbers listed with a missing category after them, which made them objects.
        kind = {"integer": "i", "boolean": "b"}.get(pd.api.types.infer_dtype(categories, skipna=False), kind)
    if len(categories) == 0 or kind not in _WHOLE_KINDS or (kind == "u" and categories.dtype.itemsize > 4):
        return None
    try:
        numbers = categories.astype(np.int64)
    except OverflowError:  # Python integers beyond 64 bits
        return None
    least, greatest = int(numbers.min()), int(numbers.max())
    if greatest - least >= _OFFSET_SPAN_LIMIT:
        return None
    positions = np.full(greatest - least + 2, UNKNOWN, dtype=narrowest_signed(len(categories)))
    positions[numbers - least] = np.arange(len(categories))
    return kind == "b", least, positions


def lookup(column: Column, categories: NDArray[Any], count: int) -> Codes:
    """The codes of the column's values among the first count of the fitted categories."""
    few_texts = _few_texts(column)
    if few_texts is not None:
        return _lookup_few_texts(few_texts, categories, count)
    batched = text_lookups([column], [(categories, count)])[0]
    if batched is not None:
        return batched
    pl = _polars_module(column)
    if pl is not None:
        if not _is_text(pl, column.dtype):
            return _lookup_polars(pl, column, categories, count)
        # A few strings cost less to look up as Python strings than to cast to an Enum of the categories.
        column = cast(Any, column).cast(pl.String).to_numpy()
    own = own_codes(column, categories, count)
    if own is not None:
        return _take_or_missing(own[1], own[0])
    if isinstance(column, pd.Series) and isinstance(column.array, pd.arrays.ArrowStringArray):
        column = column.to_numpy(dtype=object)
    values = _normalised(column)
    if isinstance(values, np.ndarray) and values.dtype == object and _cached(categories, count, _all_strings):
        codes = _lookup_objects(values, categories, count)
    else:
        codes = _cached(categories, count, pd.Index).get_indexer(values).astype(narrowest_signed(count))
    # Only values that are no category can be missing, so only they are checked.
    absent = np.flatnonzero(codes < 0)
    if len(absent):
        codes[absent] = np.where(pd.isna(np.asarray(values)[absent]), MISSING, UNKNOWN)
    return codes


def _few_texts(column: Column) -> list[Any] | None:
    """The values of a column of a few rows of text (polars String, Categorical or Enum, pandas Arrow strings) as
    Python strings and missing values; None for any other column. A few values cost less to look up one by one
    than to convert as a column."""
    if len(column) > _FEW_ROWS:
        return None
    if isinstance(column, pd.Series):
        if not isinstance(column.array, pd.arrays.ArrowStringArray):
            return None
        # Through NumPy: pandas hands out an Arrow column's values as Python objects faster that way.
        return column.to_numpy(dtype=object).tolist()
    pl = _polars_module(column)
    if pl is not None and _is_text(pl, column.dtype):
        return cast(list[Any], cast(Any, column).to_list())
    return None


def _lookup_few_texts(values: list[Any], categories: NDArray[Any], count: int) -> Codes:
    """lookup of values that are strings or missing."""
    table = _cached(categories, count, _code_of_category)
    codes = [table.get(value, UNKNOWN) for value in values]
    return np.array(
        [MISSING if code == UNKNOWN and pd.isna(value) else code for code, value in zip(codes, values)],
        dtype=narrowest_signed(count),
    )


def own_codes(column: Column, categories: NDArray[Any], count: int) -> tuple[Codes, Codes] | None:
    """A pandas category column's own codes (MISSING for a missing value), and the code among the first count of
    the fitted categories of each of its own categories (UNKNOWN for none); None for any other column.

    The own categories are looked up once (and again only for other categories), not each row.
    """
    if isinstance(column, pd.Series) and isinstance(column.dtype, pd.CategoricalDtype):
        return _category_codes(column), _cached(categories, count, _positions_of, column.dtype.categories)
    return None


# Hash tables of fitted categories, kept while their array lives: a call on a
# few rows then costs no rebuilding of them. They are cached here, so the
# estimator's own state stays plain arrays.
_lookup_tables: dict[tuple[int, int, Callable[..., Any], int], Any] = {}
_lookup_tables_lock = threading.Lock()


def _cached(categories: NDArray[Any], count: int, build: Callable[..., Any], *companion: Any) -> Any:
    """build(categories[:count], *companion), made once for as long as the categories array (and the one
    companion object, if given) lives."""
    key = (id(categories), count, build, id(companion[0]) if companion else 0)
    table = _lookup_tables.get(key, _lookup_tables)  # the dict itself marks a table not made yet, as None is one
    if table is _lookup_tables:
        table = build(categories[:count], *companion)
        with _lookup_tables_lock:
            if key not in _lookup_tables:
                _lookup_tables[key] = table
                for owner in (categories, *companion):
                    weakref.finalize(owner, _lookup_tables.pop, key, None)
    return table


def _all_strings(categories: NDArray[Any]) -> bool:
    return len(categories) > 0 and pd.api.types.infer_dtype(categories, skipna=False) == "string"


def _lookup_objects(values: NDArray[np.object_], categories: NDArray[Any], count: int) -> Codes:
    """The codes of Python objects among categories that are all strings, UNKNOWN for none of them: hashed as
    the objects they are, since pandas would first convert them all to its own string type, and a value that is
    no string equals no category either way."""
    if len(values) <= _FEW_ROWS:
        table = _cached(categories, count, _code_of_category)
        return np.fromiter(map(table.get, values, repeat(UNKNOWN)), dtype=narrowest_signed(count), count=len(values))
    index = _cached(categories, count, _object_index)
    codes: Codes = index.get_indexer(pd.Index(values, dtype=object, copy=False)).astype(narrowest_signed(count))
    return codes


def _object_index(categories: NDArray[Any]) -> pd.Index[Any]:
    index: pd.Index[Any] = pd.Index(categories, dtype=object)
    return index


def _code_of_category(categories: NDArray[Any]) -> dict[Any, int]:
    return {category: code for code, category in enumerate(categories.tolist())}


def _arrow_string_categories(categories: NDArray[Any]) -> tuple[list[tuple[Any, ...]], Codes]:
    """The Arrow chunks of the categories that are strings (the only ones a string can equal), and their positions
    among all followed by UNKNOWN."""
    import pyarrow as pa

    positions = _string_positions(categories)
    strings = pa.array(np.asarray(categories, dtype=object)[positions], type=pa.large_string())
    return cast(list[tuple[Any, ...]], _arrow_chunks(strings)), _with_unknown(positions, len(categories))


def _string_positions(categories: NDArray[Any]) -> Codes:
    """The positions of the categories that are strings, the only ones a string can equal."""
    if pd.api.types.infer_dtype(categories, skipna=False) == "string":
        return np.arange(len(categories), dtype=np.intp)
    # Categories fitted on other kinds of values: the few strings among them are picked one by one.
    return np.flatnonzero([isinstance(value, str) for value in categories])


def _with_unknown(positions: Codes, count: int) -> Codes:
    """Positions among count categories followed by UNKNOWN, in the narrowest integers that hold them."""
    return np.append(positions, UNKNOWN).astype(narrowest_signed(count))


def _positions_of(categories: NDArray[Any], own_categories: pd.Index) -> Codes:
    """The code among the categories of each of a category column's own categories, UNKNOWN for none."""
    positions = pd.Index(categories).get_indexer(own_categories)
    return np.where(positions < 0, UNKNOWN, positions).astype(narrowest_signed(len(categories)))


def _category_codes(column: pd.Series[Any]) -> Codes:
    """A pandas category column's own codes, at their own width, without a copy (read-only)."""
    codes: Codes = cast(pd.Categorical, column.array).codes
    return codes


def _take_or_missing(table: Codes, own_codes: Codes) -> Codes:
    """table[own_codes], with MISSING wherever own_codes is negative."""
    extended: Codes = np.append(table, table.dtype.type(MISSING))
    return extended[own_codes]  # -1 picks the appended MISSING


def _normalised(column: Column) -> Any:
    # -0.0 + 0.0 is +0.0, so both zeros hash as one category.
    if isinstance(column, np.ndarray) and column.dtype.kind == "f":
        return column + column.dtype.type(0.0)
    if isinstance(column, pd.Series) and column.dtype.kind == "f":
        return column.to_numpy() + column.dtype.type(0.0)
    return column


def _plain(uniques: Any) -> NDArray[Any]:
    """Categories as a plain NumPy array: its own dtype when it has one, else objects."""
    if isinstance(uniques, np.ndarray):
        return uniques
    numpy_dtype = getattr(uniques.dtype, "numpy_dtype", None)
    if numpy_dtype is not None and not pd.isna(uniques).any():
        return np.asarray(uniques.to_numpy(dtype=numpy_dtype))
    if isinstance(uniques.dtype, np.dtype):
        return np.asarray(uniques)
    return np.asarray(uniques.to_numpy(dtype=object))


def sort_order(categories: NDArray[Any]) -> NDArray[np.intp]:
    """The order that sorts the categories, or their own order when they cannot be ordered."""
    if categories.dtype == object and _all_strings(categories):
        if _in_order(categories):
            return np.arange(len(categories))
        order = np.empty(len(categories), dtype=np.int64)
        try:
            _native.string_order(categories, order)
            return order.astype(np.intp, copy=False)
        except UnicodeEncodeError:  # a lone surrogate, which UTF-8 cannot hold
            pass
    try:
        return np.argsort(categories, kind="stable")
    except TypeError:  # values of types that cannot be compared keep first-seen order
        return np.arange(len(categories))


def _in_order(strings: NDArray[np.object_]) -> bool:
    """Whether strings are in increasing order, as they come from a sorted source; the first few are compared
    first, which tells that apart from an unsorted one at once."""
    head = strings[:_FEW_ROWS]
    return bool(np.all(head[1:] > head[:-1]) and np.all(strings[_FEW_ROWS:] > strings[_FEW_ROWS - 1 : -1]))


def _physical_codes(series: Any, count: int) -> Codes:
    """The codes of a polars column of count categories, as its own physical ones."""
    physical = series.to_physical()
    codes: Codes = np.asarray(physical.fill_null(0).to_numpy(), dtype=narrowest_signed(count))
    if physical.null_count():
        codes[physical.is_null().to_numpy()] = MISSING
    return codes


def _factorize_polars(pl: Any, column: Any) -> tuple[Codes, NDArray[Any]]:
    dtype = column.dtype
    if isinstance(dtype, pl.Enum):
        categories = np.asarray(dtype.categories.to_numpy(), dtype=object)
        return _physical_codes(column, len(categories)), categories
    # Missing values are filled for pandas to hash, which may list a category that only they have.
    values, missing = _polars_values(pl, column)
    raw_codes, uniques = pd.factorize(_normalised(values))
    codes = raw_codes.astype(narrowest_signed(len(uniques)))
    codes[missing] = MISSING
    return codes, _plain(uniques)


def _polars_values(pl: Any, column: Any) -> tuple[NDArray[Any], NDArray[np.bool_]]:
    """The values of a numeric or boolean polars column, and its missing mask."""
    missing = column.is_null().to_numpy()
    if column.dtype == pl.Null:
        return np.zeros(len(column)), np.ones(len(column), dtype=bool)
    values = column.fill_null(strategy="zero").to_numpy()
    if values.dtype.kind == "f":
        missing = missing | np.isnan(values)
    return values, missing


def _is_text(pl: Any, dtype: Any) -> bool:
    return dtype in (pl.String, pl.Categorical) or isinstance(dtype, pl.Enum)


def _lookup_polars(pl: Any, column: Any, categories: NDArray[Any], count: int) -> Codes:
    values, missing = _polars_values(pl, column)
    codes: Codes = _cached(categories, count, pd.Index).get_indexer(_normalised(values)).astype(narrowest_signed(count))
    codes[codes < 0] = UNKNOWN
    codes[missing] = MISSING
    return codes


_ARROW_TEXT_LAYOUTS = ("string", "large_string", "string_view")


def _arrow_strings(column: Column) -> Any:
    """The Arrow array of a polars String column or a pandas column of Arrow strings, without a copy where the
    installed polars can give one; None for any other column, and without pyarrow."""
    pl = _polars_module(column)
    try:
        if pl is not None and cast(Any, column).dtype == pl.String:
            compat_level = getattr(pl, "CompatLevel", None)
            if compat_level is None:
                return cast(Any, column).to_arrow()
            return cast(Any, column).to_arrow(compat_level=compat_level.newest())
        if isinstance(column, pd.Series) and isinstance(column.array, pd.arrays.ArrowStringArray):
            import pyarrow as pa

            return pa.array(column.array)
    except ImportError:
        pass
    return None


def _arrow_chunks(strings: Any) -> list[tuple[Any, ...]] | None:
    """An Arrow array's (or chunked array's) chunks as the native text coding reads them: each one's layout, length,
    offset, validity bitmap (None for no missing value) and other buffers; None for chunks it cannot read."""
    chunks = getattr(strings, "chunks", [strings])
    read: list[tuple[Any, ...]] = []
    for chunk in chunks:
        layout = str(chunk.type)
        if layout not in _ARROW_TEXT_LAYOUTS:
            return None
        validity, *buffers = chunk.buffers()
        kept = [b"" if buffer is None else buffer for buffer in buffers]
        read.append((layout, len(chunk), chunk.offset, validity if chunk.null_count else None, *kept))
    return read


def _arrow_texts(columns: Sequence[Column]) -> dict[int, list[tuple[Any, ...]]]:
    """The Arrow chunks of strings of each column that has them, by position."""
    texts: dict[int, list[tuple[Any, ...]]] = {}
    for position, column in enumerate(columns):
        strings = None if column is None else _arrow_strings(column)
        chunks = None if strings is None else _arrow_chunks(strings)
        if chunks is not None:
            texts[position] = chunks
    return texts


def _factorized_string_objects(columns: Sequence[Column]) -> list[tuple[Codes, NDArray[Any]] | None]:
    """factorize of each NumPy or pandas column of Python objects that are all strings or missing, hashed natively
    as the objects they are, with the categories in first-seen order as pandas.factorize gives them; None for any
    other column."""
    objects = {
        position: values
        for position, values in enumerate(_object_values(column) for column in columns)
        if values is not None
    }
    factorized: list[tuple[Codes, NDArray[Any]] | None] = [None] * len(columns)
    if not objects:
        return factorized
    n_rows = len(columns[0])
    codes = [np.empty(n_rows, dtype=narrowest_signed(n_rows)) for _ in objects]
    categories = _native.string_object_codes(list(objects.values()), (pd.NA, pd.NaT), MISSING, codes)
    for position, column_codes, strings in zip(objects, codes, categories):
        if strings is not None:
            listed = np.empty(len(strings), dtype=object)
            listed[:] = strings
            factorized[position] = column_codes.astype(narrowest_signed(len(listed)), copy=False), listed
    return factorized


def _object_values(column: Column) -> NDArray[np.object_] | None:
    """The values of a NumPy or pandas column of Python objects, as a NumPy array; None for any other column."""
    if isinstance(column, pd.Series) and column.dtype == object:
        column = column.to_numpy()
    if isinstance(column, np.ndarray) and column.dtype == object and len(column):
        return column
    return None


def _factorized_arrow_texts(columns: Sequence[Column]) -> list[tuple[Codes, NDArray[Any]] | None]:
    """factorize of each polars String column and pandas column of Arrow strings, whose bytes are hashed natively
    where they lie, the columns side by side, the categories numbered in sorted order; None for any other
    column."""
    texts = _arrow_texts(columns)
    factorized: list[tuple[Codes, NDArray[Any]] | None] = [None] * len(columns)
    if not texts:
        return factorized
    n_rows = len(columns[next(iter(texts))])
    codes = [np.empty(n_rows, dtype=narrowest_signed(n_rows)) for _ in texts]
    categories = _native.text_codes(list(texts.values()), MISSING, codes)
    for position, column_codes, strings in zip(texts, codes, categories):
        listed = np.empty(len(strings), dtype=object)
        listed[:] = strings
        factorized[position] = column_codes.astype(narrowest_signed(len(listed)), copy=False), listed
    return factorized


def text_lookups(columns: Sequence[Column], fitted: Sequence[tuple[NDArray[Any], int]]) -> list[Codes | None]:
    """lookup of each column of polars or Arrow texts among its fitted categories (the first count of them), in one
    batch for all, for columns of one length of more than a few rows; None for any other column."""
    if not columns or len(columns[0]) <= _FEW_ROWS:
        return [None] * len(columns)
    looked_up = _arrow_text_lookups(columns, fitted)
    rest = [column if codes is None else None for column, codes in zip(columns, looked_up)]
    polars_looked_up = _polars_text_lookups(rest, fitted)
    return [polars_codes if codes is None else codes for codes, polars_codes in zip(looked_up, polars_looked_up)]


def _arrow_text_lookups(columns: Sequence[Column], fitted: Sequence[tuple[NDArray[Any], int]]) -> list[Codes | None]:
    """lookup of each polars String column and pandas column of Arrow strings among its fitted categories (the
    first count of them), hashed natively, the columns side by side; None for any other column."""
    texts = _arrow_texts(columns)
    looked_up: list[Codes | None] = [None] * len(columns)
    if not texts:
        return looked_up
    tables = [_cached(*fitted[position], _arrow_string_categories) for position in texts]
    codes = [np.empty(len(columns[position]), dtype=positions.dtype) for position, (_, positions) in zip(texts, tables)]
    _native.text_lookups(
        list(texts.values()),
        [chunks for chunks, _ in tables],
        [positions for _, positions in tables],
        UNKNOWN,
        MISSING,
        codes,
    )
    for position, column_codes in zip(texts, codes):
        looked_up[position] = column_codes
    return looked_up


def _polars_texts(columns: Sequence[Column], *, enums: bool) -> dict[int, Any]:
    """The polars String and Categorical columns, and with enums the Enum ones, by position. Their work is done in
    one polars call, which spreads the columns over its threads."""
    texts: dict[int, Any] = {}
    for position, column in enumerate(columns):
        pl = _polars_module(column)
        if pl is None:
            continue
        dtype = cast(Any, column).dtype
        if dtype in (pl.String, pl.Categorical) or (enums and isinstance(dtype, pl.Enum)):
            texts[position] = column
    return texts


def _factorized_polars_texts(columns: Sequence[Column]) -> list[tuple[Codes, NDArray[Any]] | None]:
    """factorize of each polars String or Categorical column, all of them in one polars call each for their
    categories and their codes; None for any other column."""
    texts = _polars_texts(columns, enums=False)
    factorized: list[tuple[Codes, NDArray[Any]] | None] = [None] * len(columns)
    if not texts:
        return factorized
    import polars as pl

    frame = pl.DataFrame({str(position): column for position, column in texts.items()})
    listed = frame.select(pl.all().drop_nulls().unique(maintain_order=True).cast(pl.String).implode())
    uniques = {position: listed.get_column(str(position))[0] for position in texts}
    # Every value is one of its column's categories, so the cast never fails.
    coded = frame.select(pl.col(str(position)).cast(pl.Enum(uniques[position])) for position in texts)
    for position, categories in uniques.items():
        codes = _physical_codes(coded.get_column(str(position)), len(categories))
        factorized[position] = codes, np.asarray(categories.to_numpy(), dtype=object)
    return factorized


def _polars_text_lookups(columns: Sequence[Column], fitted: Sequence[tuple[NDArray[Any], int]]) -> list[Codes | None]:
    """lookup of each polars String, Categorical or Enum column among its fitted categories (the first count of
    them), all of them in one polars call; None for any other column."""
    looked_up: list[Codes | None] = [None] * len(columns)
    texts = _polars_texts(columns, enums=True)
    if not texts:
        return looked_up
    import polars as pl

    frame = pl.DataFrame({str(position): column for position, column in texts.items()})
    tables = {position: _cached(*fitted[position], _polars_string_categories) for position in texts}
    found_frame = frame.select(
        pl.col(str(position)).cast(pl.String).cast(enum, strict=False).to_physical()
        for position, (enum, _) in tables.items()
    )
    for position, (_, positions) in tables.items():
        found = found_frame.get_column(str(position)).to_numpy()
        if found.dtype.kind == "f":  # a value that is no category cast to null, which came out as NaN
            found = np.where(np.isnan(found), -1, found).astype(np.intp)
        codes: Codes = positions[found]  # -1 picks the UNKNOWN after the positions
        column = cast(Any, texts[position])
        if column.null_count():
            codes[column.is_null().to_numpy()] = MISSING
        looked_up[position] = codes
    return looked_up


def _polars_string_categories(categories: NDArray[Any]) -> tuple[Any, Codes]:
    """A polars Enum of the categories that are strings (the only ones a string can equal), and their
    positions among all followed by UNKNOWN, for the values that are none of them."""
    import polars as pl

    positions = _string_positions(categories)
    enum = pl.Enum(pl.Series(np.asarray(categories, dtype=object)[positions], dtype=pl.String))
    return enum, _with_unknown(positions, len(categories))


def feature_names(X: Any) -> Sequence[object] | None:
    """The column names of a data frame, or None for an array."""
    columns = getattr(X, "columns", None)
    if columns is None or isinstance(X, np.ndarray):
        return None
    return list(columns.tolist() if hasattr(columns, "tolist") else columns)
