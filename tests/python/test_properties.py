"""Generated problems against the reference model: every result to the bit, every failure to the text.

Shapes include empty ones, keys include every kind of NaN, both zeros, infinities and extremes, and each
input lies in memory at random: either axis innermost, gaps that need not be whole elements, reversed
axes, either byte order, any alignment."""

import math

import numpy as np
from hypothesis import HealthCheck, event, given, settings
from hypothesis import strategies as st
from reference_model import (
    F32,
    F64,
    Panic,
    assert_outcome,
    reference_outcome,
)

NAN_BITS = {
    F64: (0x7FF8000000000000, 0xFFF8000000000000, 0x7FF0000000000001, 0x7FF8DEADBEEF0001),
    F32: (0x7FC00000, 0xFFC00000, 0x7F800001, 0x7FC0BEEF),
}


def as_bits(width, values):
    return [int(bits) for bits in np.array(values, width.dtype).view(width.bits)]


def key_bits(width):
    """Bit patterns of category keys: every kind of NaN, both zeros, infinities, the extremes of the
    width, and a few ordinary codes."""
    info = np.finfo(width.dtype)
    extremes = [info.max, -info.max, info.tiny, -info.tiny, info.smallest_subnormal]
    ordinary = [0.0, -0.0, math.inf, -math.inf, 1.0, 2.0, -3.5, 7.0, 1e-3]
    return list(NAN_BITS[width]) + as_bits(width, extremes + ordinary)


def code_bits(width):
    """Bit patterns of whole-number category codes with NaNs and both zeros: small codes of either sign,
    a code far enough out that the codes no longer fill a narrow range, and the largest magnitudes."""
    codes = [0.0, -0.0, 1.0, 2.0, 3.0, 9.0, -1.0, -4.0, 10_000.0, 2.0**24, 2.0**62, -(2.0**62), 2.0**63]
    return list(NAN_BITS[width]) + as_bits(width, codes)


def near_code_bits(width):
    """Keys that are not whole numbers but lie among the codes: only seen at transform time."""
    info = np.finfo(width.dtype)
    three, minus_four = width.dtype(3), width.dtype(-4)
    near = [0.5, -0.5, info.smallest_subnormal, np.nextafter(three, 4), np.nextafter(minus_four, -5)]
    return as_bits(width, near)


def equivalent_key(draw, width, bits):
    """The same category under another spelling: another NaN payload, or the other zero."""
    value = np.array(bits, width.bits).view(width.dtype)[()]
    if np.isnan(value):
        return draw(st.sampled_from(NAN_BITS[width]))
    if value == 0:
        return draw(st.sampled_from(as_bits(width, [0.0, -0.0])))
    return bits


def from_bits(width, bits, shape):
    return np.array(bits, width.bits).reshape(shape).view(width.dtype)


@st.composite
def memory_layouts(draw, array):
    """A view with the values of `array`, bit for bit, in memory laid out at random."""
    dtype = array.dtype.newbyteorder(draw(st.sampled_from(["=", "S"])))
    inner_first = draw(st.permutations(range(array.ndim)))
    strides = [0] * array.ndim
    span = dtype.itemsize
    for axis in inner_first:
        gap = draw(st.one_of(st.just(0), st.integers(1, 2 * dtype.itemsize)))
        direction = draw(st.sampled_from([1, -1]))
        if array.shape[axis] <= 1:
            # The stride of an axis of length one is never followed, so it may be anything.
            strides[axis] = draw(st.integers(-(2**20), 2**20))
        else:
            strides[axis] = direction * (span + gap)
            span = array.shape[axis] * (span + gap)
    reach = [(extent - 1) * stride for extent, stride in zip(array.shape, strides) if extent > 1]
    lowest = sum(offset for offset in reach if offset < 0)
    highest = sum(offset for offset in reach if offset > 0)
    start = -lowest + draw(st.integers(0, 7))
    storage = np.zeros(start + highest + dtype.itemsize, np.uint8)
    view = np.ndarray(array.shape, dtype, buffer=storage, offset=start, strides=strides)
    view[...] = array
    bits = f"u{dtype.itemsize}"
    np.testing.assert_array_equal(view.astype(array.dtype).view(bits), array.view(bits))
    view.flags.writeable = draw(st.booleans())
    return view


@st.composite
def problems(draw):
    width = draw(st.sampled_from([F64, F32]))
    keys = draw(st.sampled_from([key_bits(width), code_bits(width)]))
    rows, cols = draw(st.integers(0, 40)), draw(st.integers(0, 4))
    data_bits = draw(st.lists(st.sampled_from(keys), min_size=rows * cols, max_size=rows * cols))
    data = from_bits(width, data_bits, (rows, cols))

    length = {"paired": rows, "any": draw(st.integers(0, rows + 5)), "empty": 0}[
        draw(st.sampled_from(["paired"] * 5 + ["any"] * 4 + ["empty"]))
    ]
    # One kind of values per target: any float (infinities and NaN soon decide every mean), a few
    # small ones, or finite ones of magnitudes far apart, whose sums show their order in the last bits.
    target_values = draw(
        st.sampled_from(
            [
                st.floats(width=64 if width is F64 else 32),
                st.sampled_from([0.0, 1.0, -2.5]),
                st.builds(math.ldexp, st.integers(-(2**20), 2**20), st.integers(-40, 40)),
            ]
        )
    )
    target = np.array(draw(st.lists(target_values, min_size=length, max_size=length)), width.dtype)

    paired = min(rows, length)
    query_rows = draw(st.lists(st.integers(0, paired - 1), max_size=8)) if paired else []
    query_cols = {"all": cols, "fewer": draw(st.integers(0, cols)), "more": cols + draw(st.integers(1, 2))}[
        draw(st.sampled_from(["all"] * 5 + ["fewer"] * 3 + ["more"] * 2))
    ]
    only_seen_keys = draw(st.sampled_from([True, True, True, False]))
    query_bits = []
    for row in query_rows:
        for col in range(query_cols):
            seen = col < cols and (only_seen_keys or draw(st.booleans()))
            bits = data_bits[row * cols + col] if seen else draw(st.sampled_from(keys + near_code_bits(width)))
            query_bits.append(equivalent_key(draw, width, bits))
    query = from_bits(width, query_bits, (len(query_rows), query_cols))

    # Either both parameters or neither, which leaves the defaults.
    parameters = draw(
        st.one_of(
            st.just(()),
            st.tuples(
                st.one_of(
                    st.sampled_from([0.0, -0.0, 1.0, -1.0, math.inf, -math.inf, math.nan, 1e-300, 1e300]),
                    st.floats(),
                ),
                st.one_of(
                    st.integers(0, 50),
                    st.integers(0, 2**64 - 1),
                    st.sampled_from([2**53 + 1, 2**63, 2**64 - 1]),
                ),
            ),
        )
    )
    return width, data, target, query, parameters


@given(problem=problems(), draws=st.data())
@settings(suppress_health_check=[HealthCheck.too_slow, HealthCheck.data_too_large])
def test_fit_then_transform_matches_reference(problem, draws):
    width, data, target, query, parameters = problem
    inputs = [draws.draw(memory_layouts(array)) for array in (data, target, query)]
    laid_data, laid_target, laid_query = inputs
    untouched = [array.tobytes() for array in inputs]
    # Laid out, not the plain target: a target lying reversed in one block is summed in memory order.
    expected = reference_outcome(laid_data, laid_target, laid_query, *parameters)
    event(f"outcome: {expected.message if isinstance(expected, Panic) else 'encoded'}")

    def fit_and_transform():
        result = width.encoder.fit(laid_data, laid_target, *parameters).transform(laid_query)
        assert not result.flags.writeable
        return result

    assert_outcome(fit_and_transform, expected)
    assert [array.tobytes() for array in inputs] == untouched


@given(
    width=st.sampled_from([F64, F32]),
    rows=st.integers(1025, 6000),
    cols=st.integers(1, 4),
    seed=st.integers(0, 2**32 - 1),
    special_share=st.sampled_from([0.0, 0.01, 0.04]),
    draws=st.data(),
)
@settings(suppress_health_check=[HealthCheck.too_slow])
def test_long_columns_of_mostly_distinct_keys_match_reference(width, rows, cols, seed, special_share, draws):
    """Long columns go the ways small ones never do: grouped by sorting when nearly every key is
    distinct, and fitted on the worker pool when the matrix is large."""
    rng = np.random.default_rng(seed)
    distinct = rng.permutation(rows * cols).reshape(rows, cols) * rng.choice([1.0, -0.5, 1e-30, 3e30], cols)
    few_categories = rng.integers(0, 5, (rows, cols)).astype(np.float64)
    fit_data = np.where(rng.random(cols) < 0.75, distinct, few_categories).astype(width.dtype)
    specials = rng.random((rows, cols)) < special_share
    special_keys = from_bits(width, key_bits(width), -1)
    fit_data[specials] = rng.choice(special_keys, int(specials.sum()))
    target = (rng.standard_normal(rows) * 10.0 ** rng.integers(-3, 4, rows)).astype(width.dtype)
    query = fit_data[rng.permutation(rows)[:300]]
    smoothing = draws.draw(st.sampled_from([0.5, 1.0, 20.0]))
    min_samples_leaf = draws.draw(st.integers(0, 4))
    laid_data = draws.draw(memory_layouts(fit_data))

    expected = reference_outcome(laid_data, target, query, smoothing, min_samples_leaf)
    assert not isinstance(expected, Panic)
    assert_outcome(lambda: width.encoder.fit(laid_data, target, smoothing, min_samples_leaf).transform(query), expected)


def test_min_samples_leaf_is_rounded_once_to_float32():
    # 2**60 + 2**36 + 1 rounds up to 2**60 + 2**37 in one step, but to 2**60 by way of a float64.
    data = np.array([[1.0], [1.0], [2.0], [2.0]], np.float32)
    target = np.array([1e6, 1e6, -1e6, -1e6], np.float32)
    encoded = F32.encoder.fit(data, target, 2.0**59, 2**60 + 2**36 + 1).transform(data)
    assert_outcome(lambda: encoded, reference_outcome(data, target, data, 2.0**59, 2**60 + 2**36 + 1))
    rounded_down = F32.encoder.fit(data, target, 2.0**59, 2**60).transform(data)
    assert not np.array_equal(encoded, rounded_down)
