// Shuffles drawn exactly as NumPy's legacy RandomState draws them, so that
// folds cut from them are scikit-learn's; NumPy's own shuffle of a million
// rows costs more than the rest of the folds together.
#include "sklearn_binding/shuffle.hpp"

#include <algorithm>
#include <array>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <span>
#include <string_view>
#include <utility>
#include <vector>

#include "lib/arguments.hpp"
#include "lib/failure.hpp"
#include "lib/py_ref.hpp"
#include "lib/released_gil.hpp"

namespace zelvane {
namespace {

constexpr std::size_t state_words = 624;

// The 32-bit Mersenne Twister, over a copy of the state NumPy's MT19937 reports.
class MersenneTwister {
public:
    MersenneTwister(std::span<const std::uint32_t, state_words> key, std::size_t position) noexcept
        : position_(position) {
        std::ranges::copy(key, key_.begin());
        temper_words();
    }

    void store(std::span<std::uint32_t, state_words> key) const noexcept { std::ranges::copy(key_, key.begin()); }
    std::size_t position() const noexcept { return position_; }

    std::uint32_t next32() noexcept {
        if (position_ == state_words) regenerate();
        return tempered_[position_++];
    }

    // The high half is drawn first.
    std::uint64_t next64() noexcept {
        const std::uint64_t high = next32();
        return high << 32U | next32();
    }

    // A number in [0, max] for a max of 2**32 or more: 64-bit draws masked to the smallest covering bit mask
    // until one is in range.
    std::uint64_t wide_interval(std::uint64_t max) noexcept {
        const std::uint64_t mask = UINT64_MAX >> std::countl_zero(max);
        std::uint64_t value = 0;
        do value = next64() & mask;
        while (value > max);
        return value;
    }

private:
    static constexpr std::size_t shift_words = 397;
    static constexpr std::uint32_t upper_bit = 0x80000000U;

    static std::uint32_t twisted(std::uint32_t upper, std::uint32_t lower, std::uint32_t far) noexcept {
        const std::uint32_t y = (upper & upper_bit) | (lower & ~upper_bit);
        return far ^ (y >> 1U) ^ ((y & 1U) != 0 ? 0x9908b0dfU : 0U);
    }

    // Three runs, so that no index wraps inside a loop.
    void regenerate() noexcept {
        std::size_t i = 0;
        for (; i < state_words - shift_words; ++i) key_[i] = twisted(key_[i], key_[i + 1], key_[i + shift_words]);
        for (; i < state_words - 1; ++i) {
            key_[i] = twisted(key_[i], key_[i + 1], key_[i + shift_words - state_words]);
        }
        key_[i] = twisted(key_[i], key_[0], key_[shift_words - 1]);
        position_ = 0;
        temper_words();
    }

    // Every word's output is made as soon as the words are, in one loop the
    // compiler vectorises, rather than a word at a time as it is drawn: a
    // shuffle takes about an eighth less time.
    void temper_words() noexcept {
        for (std::size_t i = 0; i < state_words; ++i) {
            std::uint32_t y = key_[i];
            y ^= y >> 11U;
            y ^= (y << 7U) & 0x9d2c5680U;
            y ^= (y << 15U) & 0xefc60000U;
            y ^= y >> 18U;
            tempered_[i] = y;
        }
    }

    std::array<std::uint32_t, state_words> key_{};
    std::array<std::uint32_t, state_words> tempered_{};
    std::size_t position_;
};

// Elements from which shuffling pays for releasing the interpreter lock.
constexpr std::size_t unlocked_shuffle_elements = std::size_t{1} << 14;

// A writable C-contiguous one-dimensional buffer argument, held until destroyed.
class WritableBuffer {
public:
    WritableBuffer(const char* name, PyObject* object) {
        if (PyObject_GetBuffer(object, &view_, PyBUF_WRITABLE | PyBUF_C_CONTIGUOUS | PyBUF_FORMAT) != 0) {
            PyErr_Clear();
            raise_type_error(name, "a writable C-contiguous array");
        }
        if (view_.ndim != 1) {
            PyBuffer_Release(&view_);
            raise_type_error(name, "a one-dimensional array");
        }
    }
    ~WritableBuffer() { PyBuffer_Release(&view_); }
    WritableBuffer(const WritableBuffer&) = delete;
    WritableBuffer& operator=(const WritableBuffer&) = delete;

    std::size_t length() const noexcept { return static_cast<std::size_t>(view_.shape[0]); }
    std::size_t item_size() const noexcept { return static_cast<std::size_t>(view_.itemsize); }
    std::string_view format() const noexcept { return view_.format == nullptr ? "B" : view_.format; }
    std::byte* data() const noexcept { return static_cast<std::byte*>(view_.buf); }

    [[noreturn]] static void raise_type_error(const char* name, const char* expected) {
        PyErr_Format(PyExc_TypeError, "%s must be %s", name, expected);
        throw_python_error();
    }

private:
    Py_buffer view_{};
};

// Elements are moved whole, whatever they are, as NumPy's shuffle moves them.
template <std::size_t Size>
struct Element {
    std::array<std::byte, Size> bytes;
};

template <std::size_t Size>
std::span<Element<Size>> elements_of(const WritableBuffer& buffer) noexcept {
    return {reinterpret_cast<Element<Size>*>(buffer.data()), buffer.length()};
}

// Calls `work(elements)` with the buffer's elements as whole units of their size.
template <class Work>
void with_elements(const WritableBuffer& buffer, Work&& work) {
    switch (buffer.item_size()) {
        case 1:
            return work(elements_of<1>(buffer));
        case 2:
            return work(elements_of<2>(buffer));
        case 4:
            return work(elements_of<4>(buffer));
        case 8:
            return work(elements_of<8>(buffer));
        default:
            WritableBuffer::raise_type_error("values", "an array of 1, 2, 4 or 8-byte elements");
    }
}

// Calls `take(i, j)` for each position i from the last down to the second
// with the position j at or below it that NumPy's shuffle swaps it with,
// and in between with j equal to i for each draw NumPy rejects. Draws below
// 2**32 are rejected about a quarter of the time, at random: deciding
// without a branch whether to move on costs less than mispredicting it.
// The mask a draw takes changes only where i falls below a power of two,
// so it is found once for each such span, which keeps it out of the chain
// of steps from one i to the next.
template <class Take>
void for_each_partner(MersenneTwister& generator, std::size_t size, Take&& take) {
    if (size < 2) return;
    std::size_t i = size - 1;
    for (; i > UINT32_MAX; --i) take(i, generator.wide_interval(i));
    while (i > 0) {
        const std::uint32_t mask = UINT32_MAX >> std::countl_zero(static_cast<std::uint32_t>(i));
        for (const std::size_t span_floor = mask >> 1U; i > span_floor;) {
            const std::size_t drawn = generator.next32() & mask;
            const bool accepted = drawn <= i;
            take(i, accepted ? drawn : i);
            i -= accepted ? 1 : 0;
        }
    }
}

// Swaps each position from the last down to the second with one drawn at or below it.
template <class Value>
void shuffle_in_place(MersenneTwister& generator, std::span<Value> values) noexcept {
    for_each_partner(generator, values.size(), [&](std::size_t i, std::size_t j) { std::swap(values[i], values[j]); });
}

// The same swaps undone in reverse: each value goes where the shuffle sends the position it starts at.
template <class Index, class Value>
void scatter_in_place(MersenneTwister& generator, std::span<Value> values) {
    std::vector<Index> partners(values.size());
    for_each_partner(generator, values.size(),
                     [&](std::size_t i, std::size_t j) { partners[i] = static_cast<Index>(j); });
    for (std::size_t i = 1; i < values.size(); ++i) std::swap(values[i], values[partners[i]]);
}

constexpr std::array<Parameter, 3> shuffle_parameters = {Parameter{"key", true}, Parameter{"position", true},
                                                         Parameter{"values", true}};

// Binds the arguments, runs `permute(generator, elements)` and stores the advanced state back.
template <class Permute>
PyObject* permute_with_state(const char* label, PyObject* args, PyObject* kwargs, Permute&& permute) {
    std::array<PyRef, shuffle_parameters.size()> bound;
    bind_arguments(label, shuffle_parameters, args, kwargs, bound);
    const std::uint64_t position = convert_count("position", bound[1].get());
    const WritableBuffer key("key", bound[0].get());
    if (key.length() != state_words || key.item_size() != sizeof(std::uint32_t) || key.format() != "I") {
        WritableBuffer::raise_type_error("key", "an array of 624 uint32");
    }
    if (position > state_words) {
        PyErr_SetString(PyExc_ValueError, "position must be at most 624");
        throw_python_error();
    }
    const WritableBuffer values("values", bound[2].get());
    const std::span<std::uint32_t, state_words> words(reinterpret_cast<std::uint32_t*>(key.data()), state_words);
    MersenneTwister generator(words, position);
    with_elements(values, [&](auto elements) {
        if (elements.size() < unlocked_shuffle_elements) {
            permute(generator, elements);
        } else {
            ReleasedGil unlocked;
            permute(generator, elements);
        }
    });
    generator.store(words);
    return PyLong_FromSize_t(generator.position());
}

}  // namespace

PyObject* shuffle(PyObject*, PyObject* args, PyObject* kwargs) noexcept {
    return guarded([&] {
        return permute_with_state("shuffle()", args, kwargs, [](MersenneTwister& generator, auto elements) {
            shuffle_in_place(generator, elements);
        });
    });
}

PyObject* scatter_shuffled(PyObject*, PyObject* args, PyObject* kwargs) noexcept {
    return guarded([&] {
        return permute_with_state("scatter_shuffled()", args, kwargs, [](MersenneTwister& generator, auto elements) {
            if (elements.size() <= UINT32_MAX) {
                scatter_in_place<std::uint32_t>(generator, elements);
            } else {
                scatter_in_place<std::uint64_t>(generator, elements);
            }
        });
    });
}

}  // namespace zelvane
