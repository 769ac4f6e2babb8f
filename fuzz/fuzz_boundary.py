"""Fuzzes the Python boundary of zelvane_encoders: fit and transform get arbitrary objects, element
types, shapes, strides and byte orders, in every call form. No input may crash or hang the process,
and every call must give exactly what the reference model expects:

- for well-formed input, the encoding, bit for bit;
- for a call whose arguments do not bind, TypeError with the method's name in front;
- for an argument that does not convert: TypeError naming the parameter for anything but an array of
  the right element type and dimension count; for the numbers, what the interpreter's own conversion
  raises, an exact TypeError named after the parameter, any other exception (OverflowError, ValueError,
  a warning turned error, whatever the object's own __float__ or __index__ raises) as it is;
- MemoryError for an array too large to copy, or a matrix of too many columns to fit;
- PanicException with the absent-value text (an empty target, an unseen category) or the
  out-of-bounds text (more columns than fitted).

    python fuzz/fuzz_boundary.py --seconds 60 [libFuzzer options]
"""

import argparse
import array
import inspect
import sys
import tempfile
import warnings
from decimal import Decimal
from fractions import Fraction
from pathlib import Path

import atheris
import numpy as np
import pytest  # noqa: F401  (imported before instrumentation: only the reference model is instrumented)

sys.path.insert(0, str(Path(__file__).resolve().parents[1] / "tests" / "python"))
with atheris.instrument_imports():
    import reference_model as model

# No copy here is ever between these sizes: small ones always succeed, huge ones can never be allocated.
SMALL_EXTENTS = [0, 1, 2, 3, 4, 7]
HUGE_EXTENTS = [2**40, 2**45, 2**50]
HUGE_BYTES = 2**40
# More columns than any that can be fitted, and than any small input has.
HUGE_COLUMNS = 2**32
TEN = Fraction(10)


class Subclass(np.ndarray):
    pass


class Unconvertible:
    pass


class ArrayLike:
    def __array__(self, dtype=None, copy=None):
        return np.zeros((2, 2))


class PlantedError(Exception):
    pass


class PlantedBaseException(BaseException):
    pass


class SubTypeError(TypeError):
    pass


class FloatSubclass(float):
    pass


class IntSubclass(int):
    pass


class Answering:
    """Answers conversions with what it was given: a value to return, or an exception to raise."""

    def __init__(self, answer):
        self.answer = answer

    def _give(self):
        if isinstance(self.answer, BaseException):
            raise self.answer
        return self.answer


class Convertible(Answering):
    def __float__(self):
        return self._give()

    def __index__(self):
        return self._give()


class IndexOnly(Answering):
    """Float conversion falls back on __index__."""

    def __index__(self):
        return self._give()


OTHER_ELEMENT_TYPES = [
    np.float16, np.longdouble, np.complex64, np.complex128, np.int8, np.uint8, np.int32, np.int64, np.uint64,
    np.bool_, "U2", "S3", "V8", "M8[s]", "m8[ms]", [("value", "<f8"), ("tag", "<i2")], object,
]  # fmt: skip

NUMPY_SCALAR_TYPES = [np.float16, np.float32, np.float64, np.longdouble, np.int8, np.int64, np.uint64, np.bool_]

ANSWERS = [
    1.5, -0.0, float("nan"), 7, 2**64, -(2**70), "text", FloatSubclass(2.0), IntSubclass(3),
    PlantedError("planted"), PlantedBaseException("planted"), TypeError("planted"), SubTypeError("planted"),
    OverflowError("planted"), ValueError("planted"), MemoryError(),
]  # fmt: skip


def chance(fdp, probability):
    """True with the given probability, and False once the input runs out: short inputs take the common paths."""
    return fdp.ConsumeProbability() > 1 - probability


def typical_smoothing(fdp):
    return fdp.ConsumeFloat()


def typical_min_samples_leaf(fdp):
    return fdp.ConsumeIntInRange(0, 64) if fdp.ConsumeBool() else fdp.ConsumeIntInRange(0, 2**64 - 1)


def consume_number(fdp, typical):
    """Anything at all for smoothing or min_samples_leaf, most often a typical value."""
    if not chance(fdp, 0.3):
        return typical(fdp)
    makers = [
        lambda: fdp.ConsumeFloat(),
        lambda: fdp.ConsumeRegularFloat(),
        lambda: fdp.ConsumeIntInRange(0, 64),
        lambda: fdp.ConsumeInt(fdp.ConsumeIntInRange(1, 10)),
        lambda: 2**64 - 1 - fdp.ConsumeIntInRange(0, 3),
        lambda: fdp.PickValueInList([True, False, None, "2", b"2", 1 + 2j, [1.0], (), object()]),
        lambda: Decimal(fdp.PickValueInList(["1.5", "-7", "nan", "sNaN", "inf", "1e400", "-1e-400"])),
        lambda: Fraction(fdp.ConsumeInt(4), fdp.ConsumeIntInRange(1, 2**20)) * TEN ** fdp.ConsumeIntInRange(-400, 400),
        lambda: fdp.PickValueInList(NUMPY_SCALAR_TYPES)(fdp.ConsumeIntInRange(0, 100)),
        lambda: np.array(fdp.ConsumeFloat()).reshape((1,) * fdp.ConsumeIntInRange(0, 2)),
        lambda: np.array([1.0, 2.0]),
        lambda: np.array(fdp.ConsumeIntInRange(-5, 5)),
        lambda: Convertible(fdp.PickValueInList(ANSWERS)),
        lambda: IndexOnly(fdp.PickValueInList(ANSWERS)),
    ]  # fmt: skip
    return fdp.PickValueInList(makers)()


def consume_non_array(fdp, width):
    return fdp.PickValueInList(
        [
            None, 1.5, 3, "text", b"bytes", [[1.0, 2.0]], ((1.0,),), {"data": 1}, np.float64(1.0), Unconvertible(),
            ArrayLike(), memoryview(b"12345678"), array.array("d", [1.0, 2.0]), width.encoder, model.F64.encoder.fit,
        ]
    )  # fmt: skip


def consume_layout(fdp, shape, itemsize):
    """Byte strides for `shape`: packed in either order, gapped, overlapping or arbitrary, any of them
    reversed. A huge extent gets stride 0 in an array that has elements: only broadcasting keeps it cheap."""
    strides = [0] * len(shape)
    span = itemsize
    has_elements = 0 not in shape
    for axis in sorted(range(len(shape)), key=lambda _: fdp.ConsumeIntInRange(0, 3)):
        kind = fdp.ConsumeIntInRange(0, 5)
        if shape[axis] in HUGE_EXTENTS and has_elements:
            continue
        if kind <= 2:
            stride = span
        elif kind == 3:
            stride = span + fdp.ConsumeIntInRange(1, 2 * itemsize)
        elif kind == 4:
            stride = 0
        else:
            stride = fdp.ConsumeIntInRange(-64, 64)
        strides[axis] = stride * fdp.PickValueInList([1, -1])
        if shape[axis] not in HUGE_EXTENTS:
            span = max(span, abs(strides[axis]) * max(shape[axis], 1))
    return strides


def consume_array(fdp, width, dims, values=None):
    """An array of `dims` dimensions (at times another count) of the width's element type in either byte
    order (at times another type, a record field or a subclass), laid out with arbitrary strides. Its
    bytes come from the fuzzer or, where given, from rows of the matrix `values` (and then, often, its
    column count too)."""
    if chance(fdp, 0.1):
        dims = fdp.ConsumeIntInRange(0, 3)
    if not chance(fdp, 0.15):
        dtype = np.dtype(width.dtype).newbyteorder(fdp.PickValueInList(["=", "S"]))
    else:
        dtype = np.dtype(fdp.PickValueInList(OTHER_ELEMENT_TYPES))
    shape = [fdp.PickValueInList(SMALL_EXTENTS) for _ in range(dims)]
    if values is not None and dims == 2 and fdp.ConsumeBool():
        shape[1] = values.shape[1]
    if dims and chance(fdp, 0.1):
        shape[fdp.ConsumeIntInRange(0, dims - 1)] = fdp.PickValueInList(HUGE_EXTENTS)
    if dtype.hasobject:
        return np.full(shape, 1.5, dtype=object) if max(shape, default=0) < 2**32 else None
    record_field = dtype.kind == "f" and chance(fdp, 0.15)
    element = np.dtype([("value", dtype), ("tag", "<i2")]) if record_field else dtype
    strides = consume_layout(fdp, shape, element.itemsize)
    # An array without elements reaches no memory, whatever its strides.
    reach = [(extent - 1) * stride for extent, stride in zip(shape, strides)] if 0 not in shape else []
    start = -sum(offset for offset in reach if offset < 0) + fdp.ConsumeIntInRange(0, 7)
    size = start + sum(offset for offset in reach if offset > 0) + element.itemsize
    storage = bytearray(fdp.ConsumeBytes(size).ljust(size, b"\0"))
    try:
        made = np.ndarray(shape, element, buffer=storage, offset=start, strides=strides)
    except ValueError:  # more elements than an array may have
        return None
    if record_field:
        made = made["value"]
    if values is not None and made.ndim == 2 and 0 < made.size < 2**20 and made.shape[1] <= values.shape[1]:
        rows = [fdp.ConsumeIntInRange(0, len(values) - 1) for _ in range(made.shape[0])]
        with np.errstate(all="ignore"):  # into another element type, the values may not fit
            made[...] = values[rows, : made.shape[1]]
    view = fdp.PickValueInList([None, Subclass, np.ma.MaskedArray, np.matrix])
    # A masked array holds a mask as large as itself, so huge arrays stay plain.
    if view is not None and made.size < 2**20 and (view is not np.matrix or made.ndim == 2):
        made = made.view(view)
    made.flags.writeable = fdp.ConsumeBool()
    return made


def consume_argument(fdp, width, dims, values=None):
    if chance(fdp, 0.08):
        return consume_non_array(fdp, width)
    made = consume_array(fdp, width, dims, values)
    return consume_non_array(fdp, width) if made is None else made


# ---------------------------------------------------------------------------
# What each call must give


class BindingFailure:
    """The expectation for arguments that do not bind: TypeError, its text starting with the label."""

    def __init__(self, label):
        self.label = label


def array_failure(name, value, dims, width):
    if not isinstance(value, np.ndarray):
        return TypeError(model.not_an_array(name, value))
    wanted = np.dtype(width.dtype)
    if value.dtype.num != wanted.num or value.ndim != dims:
        given = (value.ndim, model.element_type_name(value.dtype))
        return TypeError(model.shape_mismatch(name, given, (dims, model.element_type_name(wanted))))
    return None


def converted(name, value, convert):
    """The number, or the failure the binding raises for it."""
    try:
        with warnings.catch_warnings():
            warnings.simplefilter("error")
            return convert(value), None
    except BaseException as failure:
        return None, model.named_failure(name, failure)


def copy_is_impossible(array):
    return array.size * array.itemsize >= HUGE_BYTES


def check(call, expected):
    """Makes the call and checks what it gives against the expectation; gives the result, if any."""
    failure = result = None
    try:
        with warnings.catch_warnings():
            warnings.simplefilter("error")
            result = call()
    except BaseException as caught:
        failure = caught
    if failure is None:
        assert not isinstance(expected, (BaseException, BindingFailure, model.Panic)), f"expected {expected!r}"
        if isinstance(expected, np.ndarray):
            assert not result.flags.writeable
            model.assert_same_bits(result, expected)
    elif isinstance(expected, BindingFailure):
        assert type(failure) is TypeError, repr(failure)
        assert str(failure).startswith(expected.label), repr(failure)
    elif isinstance(expected, model.Panic):
        assert type(failure) is model.PanicException, repr(failure)
        assert failure.args == (expected.message,), repr(failure)
    else:
        assert isinstance(expected, BaseException), f"expected a result, got {failure!r}"
        assert (type(failure), str(failure)) == (type(expected), str(expected)), (failure, expected)
    return result


# ---------------------------------------------------------------------------
# Calls

MISSING = object()


def fit_call(fdp, receiver, data, target, smoothing, min_samples_leaf):
    """A call of fit in one of its forms, and whether its arguments bind."""
    parameters = {"data": data, "target": target, "smoothing": smoothing, "min_samples_leaf": min_samples_leaf}
    leading = next((index for index, value in enumerate(parameters.values()) if value is MISSING), 4)
    positional_count = fdp.ConsumeIntInRange(0, leading)
    args = list(parameters.values())[:positional_count]
    kwargs = {name: value for name, value in list(parameters.items())[positional_count:] if value is not MISSING}
    malformation = fdp.ConsumeIntInRange(0, 12)
    if malformation == 0 and positional_count == 4:
        args.append(1.0)
    elif malformation == 1:
        kwargs["bogus"] = 1
    elif malformation == 2 and positional_count:
        kwargs["data"] = data
    elif malformation == 3 and positional_count < 2:
        kwargs.pop("target")
    else:
        malformation = None
    return (lambda: receiver.fit(*args, **kwargs)), malformation is None


def test_one_input(payload):
    fdp = atheris.FuzzedDataProvider(payload)
    width = fdp.PickValueInList([model.F64, model.F32])
    data = consume_argument(fdp, width, 2)
    target = consume_argument(fdp, width, 1)
    smoothing = consume_number(fdp, typical_smoothing) if fdp.ConsumeBool() else MISSING
    min_samples_leaf = consume_number(fdp, typical_min_samples_leaf) if fdp.ConsumeBool() else MISSING
    receiver = width.encoder if not chance(fdp, 0.1) else model.F64.encoder.fit(np.ones((1, 1)), np.ones(1))
    if receiver is not width.encoder:
        width = model.F64
    call, binds = fit_call(fdp, receiver, data, target, smoothing, min_samples_leaf)

    if not binds:
        check(call, BindingFailure(f"{width.encoder.__name__}.fit() "))
        return
    smoothing_value, min_samples_leaf_value = 1.0, 2
    expected = array_failure("data", data, 2, width) or array_failure("target", target, 1, width)
    if expected is None and smoothing is not MISSING:
        smoothing_value, expected = converted("smoothing", smoothing, model.interpreter_float)
    if expected is None and min_samples_leaf is not MISSING:
        min_samples_leaf_value, expected = converted("min_samples_leaf", min_samples_leaf, model.interpreter_count)
    if expected is None:
        if copy_is_impossible(data) or copy_is_impossible(target):
            expected = MemoryError()
        elif len(target) == 0:
            expected = model.Panic(model.ABSENT_VALUE)
        elif data.shape[1] >= HUGE_COLUMNS:
            expected = MemoryError()
    encoder = check(call, expected)
    if encoder is None:
        return

    paired_rows = np.asarray(data)[: min(len(data), len(target))]
    seen_rows = paired_rows if paired_rows.size and not chance(fdp, 0.2) else None
    query = consume_argument(fdp, width, 2, values=seen_rows)
    expected = array_failure("data", query, 2, width)
    if expected is None:
        if copy_is_impossible(query):
            expected = MemoryError()
        else:
            expected = model.reference_outcome(
                np.asarray(data), np.asarray(target), np.asarray(query), smoothing_value, min_samples_leaf_value
            )
    if chance(fdp, 0.1):
        # The interpreter's own check of self: the other width's transform, called with this encoder.
        other = model.F32 if width is model.F64 else model.F64
        expected = TypeError(
            f"descriptor 'transform' for 'builtins.{other.encoder.__name__}' objects doesn't apply to a"
            f" 'builtins.{width.encoder.__name__}' object"
        )
        check(lambda: other.encoder.transform(encoder, query), expected)
    else:
        check(lambda: encoder.transform(query), expected)


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--seconds", type=int, default=60, help="how long to fuzz")
    options, libfuzzer_options = parser.parse_known_args()
    # Coverage of this harness and the model guides the fuzzer; instrumenting every loaded module
    # would take most of a minute.
    for value in list(globals().values()):
        if inspect.isfunction(value) and value.__module__ == __name__:
            atheris.instrument_func(value)
    atheris.Setup(
        [
            sys.argv[0],
            f"-max_total_time={options.seconds}",
            "-timeout=30",
            "-print_final_stats=1",
            # A failing input is kept in the temporary directory as fuzz_boundary-crash-<hash> (or -timeout-).
            f"-artifact_prefix={Path(tempfile.gettempdir()) / 'fuzz_boundary-'}",
            *libfuzzer_options,
        ],
        test_one_input,
    )
    atheris.Fuzz()


if __name__ == "__main__":
    main()
