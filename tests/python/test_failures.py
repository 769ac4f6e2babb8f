"""How zelvane_encoders fails at its Python boundary: argument binding,
argument conversion, aborts of the engine, and the faults it must survive."""

import contextlib
import os
import re
import shutil
import subprocess
import sys
import textwrap

import numpy as np
import pytest
from reference_model import (
    ABSENT_VALUE,
    PanicException,
    call_with_dict,
    interpreter_count,
    interpreter_float,
    out_of_bounds,
    shape_mismatch,
)

import zelvane_encoders
from zelvane_encoders import TargetEncoder_f32, TargetEncoder_f64

ENCODERS = {np.float64: TargetEncoder_f64, np.float32: TargetEncoder_f32}
WIDTHS = [pytest.param(np.float64, id="f64"), pytest.param(np.float32, id="f32")]

OUT_OF_BOUNDS = out_of_bounds(3)


def training_set(dtype):
    # Rows 0-2 and rows 0, 2, 4 each hold every category of every column, so
    # fits on those subsets can still transform the whole matrix.
    data = np.array([[1, 5, 7], [2, 5, 8], [2, 6, 8], [1, 6, 7], [1, 6, 7], [2, 5, 8]], dtype=dtype)
    target = np.array([0.25, 1.5, 3.0, 0.75, 2.0, 5.5], dtype=dtype)
    return data, target


D64, T64 = training_set(np.float64)
D32, T32 = training_set(np.float32)
ENCODER64 = TargetEncoder_f64.fit(D64, T64)


@pytest.fixture(scope="module", params=WIDTHS)
def width(request):
    return request.param


@pytest.fixture
def fitted(width):
    data, target = training_set(width)
    return ENCODERS[width].fit(data, target)


def run_python(code, **environment):
    env = {key: value for key, value in os.environ.items() if key != "ZELVANE_BACKTRACE"}
    env.update(environment)
    return subprocess.run(
        [sys.executable, "-c", textwrap.dedent(code)], env=env, capture_output=True, text=True, timeout=120
    )


# Binding happens before any conversion, so plain strings stand in for arrays.
@pytest.mark.parametrize(
    "method, args, kwargs, message",
    [
        ("fit", (), {}, "missing required positional argument: data"),
        ("fit", (), {"target": "t"}, "missing required positional argument: data"),
        ("fit", ("d",), {}, "missing required positional argument: target"),
        ("fit", ("d", "t"), {"data": "d"}, "got multiple values for argument: data"),
        ("fit", ("d", "t", 1.0), {"smoothing": 2.0}, "got multiple values for argument: smoothing"),
        ("fit", ("d",), {"tagret": "t"}, "missing required positional argument: target"),
        ("fit", ("d", "t"), {"bogus": 1, "data": "d"}, "got multiple values for argument: data"),
        ("fit", ("d", "t"), {"zeta": 1, "alpha": 2}, "got an unexpected keyword argument: zeta"),
        ("fit", ("d", "t", 1.0, 2, 3), {"zeta": 1}, "got an unexpected keyword argument: zeta"),
        ("fit", ("d", "t", 1.0, 2, 3), {"data": "d"}, "got multiple values for argument: data"),
        ("fit", ("d", "t", 1.0, 2, 3), {}, "takes at most 4 positional arguments (5 given)"),
        ("transform", (), {}, "missing required positional argument: data"),
        ("transform", ("d",), {"data": "d"}, "got multiple values for argument: data"),
        ("transform", ("d",), {"other": 1}, "got an unexpected keyword argument: other"),
        ("transform", ("d", "e"), {"other": 1}, "got an unexpected keyword argument: other"),
        ("transform", ("d", "e"), {}, "takes at most 1 positional argument (2 given)"),
    ],
)
def test_binding_failures(width, fitted, method, args, kwargs, message):
    receiver = ENCODERS[width] if method == "fit" else fitted
    with pytest.raises(TypeError) as info:
        getattr(receiver, method)(*args, **kwargs)
    assert type(info.value) is TypeError
    assert str(info.value) == f"{ENCODERS[width].__name__}.{method}() {message}"


@pytest.mark.parametrize("passing", ["unpacked", "as dict object"])
@pytest.mark.parametrize(
    "keywords",
    [
        pytest.param(lambda d, t: {"target": t, "data": d, "min_samples_leaf": 3}, id="accepted"),
        pytest.param(lambda d, t: {"target": t, "bogus": 1}, id="missing data"),
        pytest.param(lambda d, t: {"data": d, "target": t, "bogus": 1}, id="unknown keyword"),
        pytest.param(lambda d, t: {"data": d, "target": t, "smoothing": None}, id="conversion failure"),
    ],
)
def test_callers_keyword_dict_is_left_as_given(passing, keywords):
    data, target = training_set(np.float64)
    given = keywords(data, target)
    snapshot = list(given.items())
    with contextlib.suppress(TypeError):
        if passing == "unpacked":
            TargetEncoder_f64.fit(**given)
        else:
            call_with_dict(TargetEncoder_f64.fit, (), given)
    assert [key for key, _ in snapshot] == list(given)
    assert all(given[key] is value for key, value in snapshot)


def test_arguments_outlive_a_conversion_that_empties_the_callers_keyword_dict():
    # Regression test: fit once held only borrowed references to its arguments. A caller that
    # passes its own dict (as C code may, through PyObject_Call) and a smoothing whose __float__
    # empties that dict freed `data` while fit still read it, and the process crashed. A
    # subprocess keeps a crash from taking the test run down with it.
    completed = run_python(
        """
        import ctypes, gc
        import numpy as np
        from zelvane_encoders import TargetEncoder_f64

        call_with_dict = ctypes.PYFUNCTYPE(ctypes.py_object, ctypes.py_object, ctypes.py_object, ctypes.py_object)(
            ("PyObject_Call", ctypes.pythonapi)
        )
        rows = 1 << 17  # large enough that freeing gives the memory back to the system
        data = np.zeros((rows, 2))
        data[::2] = 1.0
        target = np.arange(rows, dtype=np.float64)
        query = np.array([[0.0, 0.0], [1.0, 1.0]])
        expected = TargetEncoder_f64.fit(data.copy(), target.copy()).transform(query)

        class EmptiesTheCallersDict:
            def __float__(self):
                arguments.clear()
                gc.collect()
                return 1.0

        arguments = {"data": data, "target": target, "smoothing": EmptiesTheCallersDict()}
        del data, target
        encoder = call_with_dict(TargetEncoder_f64.fit, (), arguments)
        print((encoder.transform(query) == expected).all())
        """
    )
    assert (completed.returncode, completed.stdout) == (0, "True\n"), completed.stderr


class Holder:
    class Nested:
        pass


@pytest.mark.parametrize(
    "call, error, message",
    [
        pytest.param(
            lambda: TargetEncoder_f64.fit([[1.0, 2.0]], T64),
            TypeError,
            "argument 'data': 'list' object cannot be converted to 'PyArray<T, D>'",
            id="data list of floats",
        ),
        pytest.param(
            lambda: TargetEncoder_f64.fit(((1.0,),), T64),
            TypeError,
            "argument 'data': 'tuple' object cannot be converted to 'PyArray<T, D>'",
            id="data tuple",
        ),
        pytest.param(
            lambda: TargetEncoder_f64.fit(1.0, T64),
            TypeError,
            "argument 'data': 'float' object cannot be converted to 'PyArray<T, D>'",
            id="data scalar",
        ),
        pytest.param(
            lambda: TargetEncoder_f64.fit(np.float64(1.0), T64),
            TypeError,
            "argument 'data': 'float64' object cannot be converted to 'PyArray<T, D>'",
            id="data NumPy scalar",
        ),
        pytest.param(
            lambda: TargetEncoder_f64.fit(Holder.Nested(), T64),
            TypeError,
            "argument 'data': 'Holder.Nested' object cannot be converted to 'PyArray<T, D>'",
            id="data named by qualified name",
        ),
        pytest.param(
            lambda: TargetEncoder_f64.fit(D64, [0.0] * 6),
            TypeError,
            "argument 'target': 'list' object cannot be converted to 'PyArray<T, D>'",
            id="target list",
        ),
        pytest.param(
            lambda: TargetEncoder_f64.fit(D64[0], T64),
            TypeError,
            shape_mismatch("data", (1, "Float64"), (2, "Float64")),
            id="data one-dimensional",
        ),
        pytest.param(
            lambda: TargetEncoder_f64.fit(D64[None], T64),
            TypeError,
            shape_mismatch("data", (3, "Float64"), (2, "Float64")),
            id="data three-dimensional",
        ),
        pytest.param(
            lambda: TargetEncoder_f64.fit(D64, T64[:, None]),
            TypeError,
            shape_mismatch("target", (2, "Float64"), (1, "Float64")),
            id="target column",
        ),
        pytest.param(
            lambda: TargetEncoder_f64.fit(D64, np.array(1.0)),
            TypeError,
            shape_mismatch("target", (0, "Float64"), (1, "Float64")),
            id="target zero-dimensional",
        ),
        pytest.param(
            lambda: TargetEncoder_f32.fit(D32, T64),
            TypeError,
            shape_mismatch("target", (1, "Float64"), (1, "Float32")),
            id="f32 target of f64",
        ),
        pytest.param(
            lambda: ENCODER64.transform([[1.0, 5.0, 7.0]]),
            TypeError,
            "argument 'data': 'list' object cannot be converted to 'PyArray<T, D>'",
            id="transform list",
        ),
        pytest.param(
            lambda: ENCODER64.transform(D32),
            TypeError,
            shape_mismatch("data", (2, "Float32"), (2, "Float64")),
            id="transform of other width",
        ),
        pytest.param(
            lambda: TargetEncoder_f64.fit([[1.0]], [1.0]),
            TypeError,
            "argument 'data': 'list' object cannot be converted to 'PyArray<T, D>'",
            id="data and target both wrong",
        ),
        pytest.param(
            lambda: TargetEncoder_f64.fit(D64.astype(np.int64), T64[:, None]),
            TypeError,
            shape_mismatch("data", (2, "Int64"), (2, "Float64")),
            id="data and target both mismatched",
        ),
        pytest.param(
            lambda: TargetEncoder_f64.fit(D64, [1.0], None, None),
            TypeError,
            "argument 'target': 'list' object cannot be converted to 'PyArray<T, D>'",
            id="target before smoothing",
        ),
        pytest.param(
            lambda: TargetEncoder_f64.fit(D64, T64, 10**400, "2"),
            OverflowError,
            "int too large to convert to float",
            id="smoothing before min_samples_leaf",
        ),
        pytest.param(
            lambda: TargetEncoder_f64.fit([1.0], T64, min_samples_leaf=-1),
            TypeError,
            "argument 'data': 'list' object cannot be converted to 'PyArray<T, D>'",
            id="data before min_samples_leaf",
        ),
        pytest.param(
            lambda: TargetEncoder_f64.transform([1.0], D64),
            TypeError,
            "descriptor 'transform' for 'builtins.TargetEncoder_f64' objects doesn't apply to a 'list' object",
            id="interpreter's own check of self",
        ),
    ],
)
def test_conversion_failures(call, error, message):
    with pytest.raises(error) as info:
        call()
    assert type(info.value) is error
    assert str(info.value) == message


DTYPE_NAMES = [
    ("?", "Bool"),
    ("i1", "Int8"),
    ("u1", "Uint8"),
    ("i2", "Int16"),
    ("u2", "Uint16"),
    ("i4", "Int32"),
    ("u4", "Uint32"),
    ("l", "Int64"),
    ("L", "Uint64"),
    ("q", "Int64"),
    ("Q", "Uint64"),
    ("f2", "Unknown"),
    ("f4", "Float32"),
    ("f8", "Float64"),
    ("g", "Unknown"),
    ("c8", "Complex32"),
    ("c16", "Complex64"),
    ("G", "Unknown"),
    ("O", "Object"),
    ("U1", "Unknown"),
    ("S1", "Unknown"),
    ("V8", "Unknown"),
    ("M8[s]", "Unknown"),
    ("m8[s]", "Unknown"),
]


@pytest.mark.parametrize(
    "encoder_width, dtype, name",
    [
        pytest.param(width, dtype, name, id=f"{np.dtype(width).name}-{dtype}")
        for width in (np.float64, np.float32)
        for dtype, name in DTYPE_NAMES
        if np.dtype(dtype) != np.dtype(width)
    ],
)
def test_element_type_mismatch_names_the_given_type(encoder_width, dtype, name):
    wanted = "Float64" if encoder_width is np.float64 else "Float32"
    with pytest.raises(TypeError) as info:
        ENCODERS[encoder_width].fit(np.zeros((2, 2), dtype=dtype), np.zeros(2, dtype=encoder_width))
    assert str(info.value) == shape_mismatch("data", (2, name), (2, wanted))


class SubTypeError(TypeError):
    pass


class FailingNumber:
    """Raises the given exception when asked for its float or integer value."""

    def __init__(self, failure):
        self.failure = failure

    def __float__(self):
        raise self.failure

    def __index__(self):
        raise self.failure


# Only an exact TypeError is renamed after the parameter; every other failure
# keeps the interpreter's exception and text.
@pytest.mark.parametrize(
    "name, value, error, named",
    [
        ("smoothing", None, TypeError, True),
        ("smoothing", "x", TypeError, True),
        ("smoothing", 10**400, OverflowError, False),
        ("smoothing", FailingNumber(TypeError("no float here")), TypeError, True),
        ("smoothing", FailingNumber(SubTypeError("no float here")), SubTypeError, False),
        ("smoothing", FailingNumber(ValueError("no float here")), ValueError, False),
        ("min_samples_leaf", 2.0, TypeError, True),
        ("min_samples_leaf", None, TypeError, True),
        ("min_samples_leaf", "2", TypeError, True),
        ("min_samples_leaf", -1, OverflowError, False),
        ("min_samples_leaf", 2**64, OverflowError, False),
        ("min_samples_leaf", FailingNumber(ValueError("no index here")), ValueError, False),
    ],
)
def test_number_conversion_failures(width, name, value, error, named):
    interpreter_convert = interpreter_float if name == "smoothing" else interpreter_count
    with pytest.raises(error) as expected:
        interpreter_convert(value)
    data, target = training_set(width)
    with pytest.raises(error) as info:
        ENCODERS[width].fit(data, target, **{name: value})
    assert type(info.value) is error
    prefix = f"argument '{name}': " if named else ""
    assert str(info.value) == prefix + str(expected.value)


@pytest.mark.parametrize("value, equivalent", [(np.int64(3), 3), (True, 1)])
def test_integer_like_min_samples_leaf_is_taken_as_its_value(width, value, equivalent):
    data, target = training_set(width)
    encoder_class = ENCODERS[width]
    result = encoder_class.fit(data, target, min_samples_leaf=value).transform(data)
    expected = encoder_class.fit(data, target, min_samples_leaf=equivalent).transform(data)
    np.testing.assert_array_equal(result, expected)


def test_largest_min_samples_leaf_is_accepted(width):
    data, target = training_set(width)
    result = ENCODERS[width].fit(data, target, min_samples_leaf=2**64 - 1).transform(data)
    # No category comes near that many rows, so each encodes as the overall target mean.
    np.testing.assert_array_equal(result, np.full(data.shape, target.sum() / width(len(target)), dtype=width))


def test_ndarray_subclasses_are_read_as_plain_arrays(width):
    data, target = training_set(width)
    expected = ENCODERS[width].fit(data, target).transform(data)
    masked_data = np.ma.masked_array(data, mask=data == 5)
    masked_target = np.ma.masked_array(target, mask=target > 1)
    result = ENCODERS[width].fit(masked_data, masked_target).transform(masked_data)
    np.testing.assert_array_equal(result, expected)


@pytest.mark.parametrize(
    "call, message",
    [
        pytest.param(lambda cls, d, t, e: cls.fit(d, t[:0]), ABSENT_VALUE, id="empty target"),
        pytest.param(lambda cls, d, t, e: e.transform(d + 10), ABSENT_VALUE, id="unseen category"),
        pytest.param(lambda cls, d, t, e: e.transform(np.hstack([d, d[:, :1]])), OUT_OF_BOUNDS, id="extra column"),
        pytest.param(
            lambda cls, d, t, e: e.transform(np.empty((0, 4), d.dtype)), OUT_OF_BOUNDS, id="extra column, no rows"
        ),
    ],
)
def test_engine_aborts_raise_panic_exception(width, call, message):
    data, target = training_set(width)
    encoder_class = ENCODERS[width]
    with pytest.raises(PanicException) as info:
        call(encoder_class, data, target, encoder_class.fit(data, target))
    assert type(info.value) is PanicException
    assert info.value.args == (message,)
    assert str(info.value) == message
    assert info.value.__cause__ is None


def test_panic_exception_escapes_except_exception():
    assert PanicException.__module__ == "_zelvane_runtime"
    assert PanicException.__name__ == "PanicException"
    assert PanicException.__bases__ == (BaseException,)
    assert not any(value is PanicException for value in vars(zelvane_encoders).values())

    def fit_inside_an_exception_handler():
        try:
            TargetEncoder_f32.fit(D32, T32[:0])
        except Exception:
            pytest.fail("an ordinary exception handler caught the abort")

    with pytest.raises(PanicException):
        fit_inside_an_exception_handler()


def test_each_abort_reports_on_stderr_and_only_the_first_adds_a_note():
    completed = run_python(
        """
        import numpy as np
        from zelvane_encoders import TargetEncoder_f64
        data = np.ones((2, 3))
        for call in (lambda: TargetEncoder_f64.fit(data, np.empty(0)),
                     lambda: TargetEncoder_f64.fit(data, np.ones(2)).transform(np.ones((1, 4)))):
            try:
                call()
            except BaseException:
                pass
        """
    )
    assert completed.returncode == 0, completed.stderr
    header = r"zelvane_encoders: thread '[^']+' aborted at \S+:\d+:\n"
    assert re.fullmatch(
        header
        + re.escape(ABSENT_VALUE + "\n")
        + re.escape("note: set ZELVANE_BACKTRACE=1 to print a backtrace of the aborting thread\n")
        + header
        + re.escape(OUT_OF_BOUNDS + "\n"),
        completed.stderr,
    ), completed.stderr


def test_numpy_that_cannot_be_imported_fails_each_call_until_it_can():
    completed = run_python(
        """
        import sys
        sys.modules["numpy"] = None
        from zelvane_encoders import TargetEncoder_f32, TargetEncoder_f64

        def outcome(call):
            try:
                return repr(call())
            except BaseException as failure:
                return f"{type(failure).__module__}.{type(failure).__qualname__}: {failure}"

        print(outcome(lambda: TargetEncoder_f64.fit([[1.0]], [1.0])))
        print(outcome(lambda: TargetEncoder_f32.fit([[1.0]], [1.0], 1.0, 2)))
        print(outcome(lambda: TargetEncoder_f64.fit([[1.0]])))
        del sys.modules["numpy"]
        import numpy as np
        encoder = TargetEncoder_f64.fit(np.ones((1, 1)), np.ones(1))
        print(outcome(lambda: encoder.transform(np.ones((1, 1))).tolist()))
        """
    )
    assert completed.returncode == 0, completed.stderr
    assert completed.stdout.splitlines() == [
        "_zelvane_runtime.PanicException: Failed to import numpy module",
        "_zelvane_runtime.PanicException: Failed to import numpy module",
        "builtins.TypeError: TargetEncoder_f64.fit() missing required positional argument: target",
        "[[1.0]]",
    ]


@pytest.mark.skipif(shutil.which("readelf") is None, reason="needs readelf (binutils)")
def test_thread_locals_are_read_without_allocating():
    """A thread's first read of a dynamically loaded library's thread-local variable would allocate that thread's
    block of them through __tls_get_addr, and glibc ends the process when the allocation fails: a worker started
    while a pool that cannot start takes the last of the address space aborted the process."""
    import zelvane_sklearn._native

    for module in (zelvane_encoders, zelvane_sklearn._native):
        symbols = subprocess.run(
            ["readelf", "--dyn-syms", "--wide", module.__file__], capture_output=True, text=True, check=True
        ).stdout
        assert "__tls_get_addr" not in symbols, module.__file__


@pytest.mark.unsanitized_allocator
def test_worker_pool_that_cannot_start_fails_every_fit():
    completed = run_python(
        """
        import os
        import resource
        import numpy as np
        from zelvane_encoders import TargetEncoder_f64

        def fit(columns):
            try:
                TargetEncoder_f64.fit(np.ones((4, columns)), np.ones(4))
                print("fitted")
            except BaseException as failure:
                print(f"{type(failure).__module__}.{type(failure).__qualname__}: {failure}")

        # Far too little address space for the stacks of that many threads.
        limit = 3 * 2**30
        resource.setrlimit(resource.RLIMIT_AS, (limit, resource.RLIM_INFINITY))
        fit(2)
        # The pool is never tried again, even once it could be started.
        resource.setrlimit(resource.RLIMIT_AS, (resource.RLIM_INFINITY, resource.RLIM_INFINITY))
        os.environ["RAYON_NUM_THREADS"] = "2"
        fit(1)
        fit(2)
        """,
        RAYON_NUM_THREADS="100000",
    )
    assert completed.returncode == 0, completed.stderr
    lines = completed.stdout.splitlines()
    assert len(lines) == 3
    assert lines[0].startswith("_zelvane_runtime.PanicException: The global thread pool has not been initialized.")
    assert lines[1:] == [lines[0]] * 2


def _byte_swapped(array):
    return array.astype(array.dtype.newbyteorder())


def _with_gaps(array):
    spaced = np.zeros((*array.shape[:-1], 2 * array.shape[-1]), dtype=array.dtype)
    spaced[..., ::2] = array
    return spaced[..., ::2]


def _reversed_in_memory(array):
    return np.ascontiguousarray(array[::-1])[::-1]


def _unaligned(array):
    storage = np.zeros(array.nbytes + 1, dtype=np.uint8)
    shifted = storage[1:].view(array.dtype).reshape(array.shape)
    shifted[...] = array
    return shifted


def _record_field(array, field_dtype):
    records = np.zeros(array.shape, dtype=[("value", field_dtype), ("tag", "<i2")])
    records["value"] = array
    return records["value"]


def _record_field_reshaped(array):
    field = _record_field(array.ravel(), array.dtype)
    item = field.strides[0]
    strides = (item * array.shape[-1], item) if array.ndim == 2 else (item,)
    return np.lib.stride_tricks.as_strided(field, shape=array.shape, strides=strides)


# Each rebuilds the same values in memory the module cannot simply copy.
LAYOUTS = {
    "byte-swapped": _byte_swapped,
    "byte-swapped, column-major": lambda a: np.asfortranarray(_byte_swapped(a)),
    "byte-swapped, reversed strides": lambda a: _reversed_in_memory(_byte_swapped(a)),
    "byte-swapped, with gaps": lambda a: _with_gaps(_byte_swapped(a)),
    "byte-swapped, unaligned": lambda a: _unaligned(_byte_swapped(a)),
    "unaligned": _unaligned,
    "record field": lambda a: _record_field(a, a.dtype),
    "byte-swapped record field": lambda a: _record_field(a, a.dtype.newbyteorder()),
    "record field through as_strided": _record_field_reshaped,
}

ROLES = {
    "fit data": lambda cls, d, t, rebuild: cls.fit(rebuild(d), t).transform(d),
    "fit target": lambda cls, d, t, rebuild: cls.fit(d, rebuild(t)).transform(d),
    "transform data": lambda cls, d, t, rebuild: cls.fit(d, t).transform(rebuild(d)),
}


@pytest.mark.parametrize("layout", LAYOUTS.values(), ids=LAYOUTS.keys())
@pytest.mark.parametrize("role", ROLES.values(), ids=ROLES.keys())
def test_unusual_memory_layouts_read_exactly(width, role, layout):
    data, target = training_set(width)
    np.testing.assert_array_equal(layout(data), data)
    expected = role(ENCODERS[width], data, target, np.copy)
    result = role(ENCODERS[width], data, target, layout)
    assert result.dtype == expected.dtype
    np.testing.assert_array_equal(result, expected)


@pytest.mark.parametrize(
    "call",
    [
        pytest.param(lambda cls, e, dt: cls.fit(np.empty((0, 2**40), dt), np.ones(3, dt)), id="columns"),
        pytest.param(lambda cls, e, dt: cls.fit(np.broadcast_to(dt(1), (2**40, 2)), np.ones(3, dt)), id="data copy"),
        pytest.param(
            lambda cls, e, dt: cls.fit(np.ones((3, 2), dt), np.broadcast_to(dt(1), (2**59,))), id="target copy"
        ),
        pytest.param(lambda cls, e, dt: e.transform(np.broadcast_to(dt(1), (2**40, 3))), id="transform copy"),
    ],
)
@pytest.mark.unsanitized_allocator
def test_impossible_allocations_raise_memory_error(width, fitted, call):
    with pytest.raises(MemoryError):
        call(ENCODERS[width], fitted, width)


@pytest.mark.parametrize(
    "method, arguments, error",
    [
        pytest.param("fit", lambda d, t: (d, t[:0]), PanicException, id="empty target"),
        pytest.param("fit", lambda d, t: (d, t, None), TypeError, id="bad smoothing"),
        pytest.param("fit", lambda d, t: (d, t, 1.0, -1), OverflowError, id="negative min_samples_leaf"),
        pytest.param("fit", lambda d, t: (d, t, 1.0, 2, 3), TypeError, id="surplus argument"),
        pytest.param(
            "fit",
            lambda d, t: (np.empty((0, 2**40), d.dtype), t),
            MemoryError,
            id="huge fit",
            marks=pytest.mark.unsanitized_allocator,
        ),
        pytest.param(
            "transform", lambda d, t: (d + np.array([0, 0, 10], d.dtype),), PanicException, id="unseen in last column"
        ),
        pytest.param("transform", lambda d, t: (np.hstack([d, d[:, :1]]),), PanicException, id="extra column"),
    ],
)
def test_failure_leaves_encoder_and_inputs_as_they_were(width, method, arguments, error):
    data, target = training_set(width)
    encoder = ENCODERS[width].fit(data, target)
    before = encoder.transform(data)
    given = arguments(data.copy(), target.copy())
    snapshots = [np.copy(argument) if isinstance(argument, np.ndarray) else argument for argument in given]
    with pytest.raises(error):
        getattr(encoder, method)(*given)
    for argument, snapshot in zip(given, snapshots):
        np.testing.assert_array_equal(argument, snapshot)
    np.testing.assert_array_equal(encoder.transform(data), before)
