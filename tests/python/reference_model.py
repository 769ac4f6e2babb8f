"""The reference model of zelvane_encoders: encodings rounded step by step at the width of the element
type, and the outcome of every call, failures included, down to the exception's text; and the random
problems that tests share."""

import ctypes
import ctypes.util
import math
import operator
from typing import NamedTuple

import numpy as np
import pytest

import zelvane_encoders


class Width(NamedTuple):
    encoder: type
    dtype: type
    bits: type


F64 = Width(zelvane_encoders.TargetEncoder_f64, np.float64, np.uint64)
F32 = Width(zelvane_encoders.TargetEncoder_f32, np.float32, np.uint32)
WIDTH_OF_DTYPE = {np.dtype(np.float64): F64, np.dtype(np.float32): F32}


# ---------------------------------------------------------------------------
# Encodings

_libm = ctypes.CDLL(ctypes.util.find_library("m"))
_libm.exp.restype = ctypes.c_double
_libm.exp.argtypes = [ctypes.c_double]
_libm.expf.restype = ctypes.c_float
_libm.expf.argtypes = [ctypes.c_float]


def c_exp(x):
    # The extension calls the C library, whose results may differ from NumPy's exp in the last bit.
    if isinstance(x, np.float32):
        return np.float32(_libm.expf(float(x)))
    return np.float64(_libm.exp(float(x)))


def reference_mean(values):
    zero = values.dtype.type(0)
    lanes_end = len(values) - len(values) % 8 if len(values) >= 8 else 0
    total = zero
    if lanes_end:
        # accumulate adds strictly in order, unlike sum, which may add pairwise.
        lanes = np.vstack([np.zeros(8, values.dtype), values[:lanes_end].reshape(-1, 8)])
        p = np.add.accumulate(lanes, axis=0)[-1]
        total = (((zero + (p[0] + p[4])) + (p[1] + p[5])) + (p[2] + p[6])) + (p[3] + p[7])
    for value in values[lanes_end:]:
        total = total + value
    return total / values.dtype.type(len(values))


def reference_encoding(category_targets, target_mean, smoothing, min_samples_leaf):
    t = type(target_mean)
    count = len(category_targets)
    if count == 1:
        return target_mean
    category_mean = reference_mean(category_targets)
    # One rounding from the 64-bit integer, as the engine converts it; t(int) would round twice.
    leaf = np.array(min_samples_leaf, np.uint64).astype(t)[()]
    excess = t(count) - leaf
    weight = t(1) / (c_exp((-excess) / t(smoothing)) + t(1))
    return (weight * category_mean) + (target_mean * (t(1) - weight))


def category_key(value):
    # Python floats already make -0.0 and 0.0 one dict key; all NaNs share None.
    return None if math.isnan(value) else float(value)


def target_in_summation_order(target):
    """The target as its mean adds it up: in memory order when it lies reversed in one block."""
    reversed_block = len(target) > 1 and target.strides[0] == -target.itemsize
    return target[::-1] if reversed_block else target


def column_encodings(data, target, smoothing=1.0, min_samples_leaf=2, target_mean=None):
    """One dict per column of `data`, from category key to encoding."""
    with np.errstate(all="ignore"):
        if target_mean is None:
            target_mean = reference_mean(target_in_summation_order(target))
        paired = min(data.shape[0], len(target))
        encodings = []
        for col in range(data.shape[1]):
            groups = {}
            for row in range(paired):
                groups.setdefault(category_key(data[row, col]), []).append(target[row])
            encodings.append(
                {
                    key: reference_encoding(np.array(values, data.dtype.type), target_mean, smoothing, min_samples_leaf)
                    for key, values in groups.items()
                }
            )
    return encodings


def encode_with(encodings, query, dtype):
    """`query` with every key replaced by its column's encoding."""
    result = np.empty(query.shape, dtype)
    for col in range(query.shape[1]):
        result[:, col] = [encodings[col][category_key(value)] for value in query[:, col]]
    return result


def reference_transform(data, target, query, smoothing=1.0, min_samples_leaf=2, target_mean=None):
    return encode_with(column_encodings(data, target, smoothing, min_samples_leaf, target_mean), query, data.dtype.type)


def random_problem(seed, dtype, rows=600, category_counts=(2, 7, 60, 400), target_length=None):
    """Integer-coded columns from few to many categories, with NaN and signed-zero keys, and targets
    spanning many magnitudes so that the order of summation shows in the last bits."""
    rng = np.random.default_rng(seed)
    data = np.column_stack([rng.integers(0, count, rows) for count in category_counts]).astype(dtype)
    data[rng.random(data.shape) < 0.04] = np.nan
    data[(data == 0) & (rng.random(data.shape) < 0.5)] = -0.0
    length = rows if target_length is None else target_length
    target = (rng.standard_normal(length) * 10.0 ** rng.integers(-4, 5, length)).astype(dtype)
    return data, target


# ---------------------------------------------------------------------------
# Failures

ABSENT_VALUE = "expected a value to be present, but there was none"


def out_of_bounds(fitted_columns):
    return f"index out of bounds: the len is {fitted_columns} but the index is {fitted_columns}"


def _panic_exception_type():
    try:
        F64.encoder.fit(np.ones((1, 1)), np.empty(0))
    except BaseException as failure:
        return type(failure)
    raise AssertionError("fitting an empty target did not fail")


# The module does not export the class it raises on aborts.
PanicException = _panic_exception_type()


class Panic(NamedTuple):
    """The expected outcome of a call that the engine aborts."""

    message: str


def reference_outcome(data, target, query, smoothing=1.0, min_samples_leaf=2):
    """What fitting on (data, target) and then transforming `query` gives: the encoded array, or the
    Panic that fit or transform raises. Transform meets an unseen key in a fitted column before a
    column beyond the fitted ones."""
    if len(target) == 0:
        return Panic(ABSENT_VALUE)
    encodings = column_encodings(data, target, smoothing, min_samples_leaf)
    fitted_query = query[:, : len(encodings)]
    for col in range(fitted_query.shape[1]):
        if any(category_key(value) not in encodings[col] for value in fitted_query[:, col]):
            return Panic(ABSENT_VALUE)
    if query.shape[1] > len(encodings):
        return Panic(out_of_bounds(len(encodings)))
    return encode_with(encodings, query, data.dtype.type)


def assert_same_bits(actual, expected):
    """Equal to the last bit, except that any NaN matches any NaN."""
    expected = np.asarray(expected)
    assert actual.dtype == expected.dtype
    assert actual.shape == expected.shape
    actual_nan = np.isnan(actual)
    np.testing.assert_array_equal(actual_nan, np.isnan(expected))
    bits = np.uint64 if actual.dtype == np.float64 else np.uint32
    np.testing.assert_array_equal(
        np.ascontiguousarray(actual[~actual_nan]).view(bits),
        np.ascontiguousarray(expected[~actual_nan]).view(bits),
    )


def assert_outcome(call, expected):
    """Runs `call` and checks it gives the expected array bit for bit, or raises the expected Panic."""
    if isinstance(expected, Panic):
        with pytest.raises(PanicException) as info:
            call()
        assert info.value.args == (expected.message,)
    else:
        assert_same_bits(call(), expected)


# ---------------------------------------------------------------------------
# Conversion failures, in the texts the binding gives them

# The interpreter's own conversions, called directly so that each expected
# message is exactly the one the interpreter gives for the same value.
interpreter_float = ctypes.PYFUNCTYPE(ctypes.c_double, ctypes.py_object)(("PyFloat_AsDouble", ctypes.pythonapi))
_as_unsigned = ctypes.PYFUNCTYPE(ctypes.c_ulonglong, ctypes.py_object)(("PyLong_AsUnsignedLongLong", ctypes.pythonapi))
# Hands the dict itself to the callee; `f(**d)` would only ever pass a copy.
call_with_dict = ctypes.PYFUNCTYPE(ctypes.py_object, ctypes.py_object, ctypes.py_object, ctypes.py_object)(
    ("PyObject_Call", ctypes.pythonapi)
)


def interpreter_count(value):
    return _as_unsigned(operator.index(value))


# NumPy's type numbers 0 to 17 as the binding names them; any other is "Unknown".
ELEMENT_TYPE_NAMES = (
    "Bool", "Int8", "Uint8", "Int16", "Uint16", "Int32", "Uint32", "Int64", "Uint64",
    "Int64", "Uint64", "Float32", "Float64", "Unknown", "Complex32", "Complex64", "Unknown", "Object",
)  # fmt: skip


def element_type_name(dtype):
    return ELEMENT_TYPE_NAMES[dtype.num] if dtype.num < len(ELEMENT_TYPE_NAMES) else "Unknown"


def shape_mismatch(name, given, wanted):
    """The text for an array of (dimensions, element type name) `given` where `wanted` was expected."""
    (given_dim, given_type), (wanted_dim, wanted_type) = given, wanted
    return (
        f"argument '{name}': Shape Mismatch:\n"
        f" from=(dim={given_dim}, dtype={given_type}), to=(dim={wanted_dim}, dtype={wanted_type})"
    )


def not_an_array(name, value):
    return f"argument '{name}': '{type(value).__qualname__}' object cannot be converted to 'PyArray<T, D>'"


def named_failure(name, failure):
    """A conversion failure of parameter `name` as the binding raises it: an exact TypeError gets the
    parameter's name in front, any other exception passes as it is."""
    if type(failure) is TypeError:
        return TypeError(f"argument '{name}': {failure}")
    return failure
