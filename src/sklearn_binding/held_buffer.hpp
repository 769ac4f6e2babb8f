#pragma once

#include <Python.h>

#include <algorithm>
#include <concepts>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string_view>
#include <type_traits>
#include <vector>

#include "lib/failure.hpp"
#include "lib/py_ref.hpp"
#include "target_encoder/strided.hpp"

namespace zelvane {

// How an argument's buffer must lie: read-only vectors C-contiguous or with
// any strides, or writable outputs.
enum class BufferLayout { contiguous_vector, strided_vector, writable_vector, writable_matrix };

// An argument's buffer, in the machine's byte order and of the dimensions
// and layout asked for, held until destroyed: while it is, the memory stays
// put and may be read without the interpreter lock.
class HeldBuffer {
public:
    HeldBuffer(const char* name, PyObject* object, BufferLayout layout) {
        if (PyObject_GetBuffer(object, &view_, flags_for(layout)) != 0) {
            PyErr_Clear();
            raise_type_error(name, layout_text(layout));
        }
        const int dimensions = layout == BufferLayout::writable_matrix ? 2 : 1;
        const char* format = view_.format == nullptr ? "B" : view_.format;
        if (*format == '@' || *format == '=') ++format;
        kind_ = format[0] != '\0' && format[1] == '\0' ? format[0] : '?';
        if (view_.ndim != dimensions) {
            PyBuffer_Release(&view_);
            raise_type_error(name, dimensions == 2 ? "a two-dimensional array" : "a one-dimensional array");
        }
    }
    ~HeldBuffer() { PyBuffer_Release(&view_); }
    HeldBuffer(const HeldBuffer&) = delete;
    HeldBuffer& operator=(const HeldBuffer&) = delete;

    // The element type's code in the struct module's notation, '?' when it is none this module reads.
    char kind() const noexcept { return kind_; }
    std::size_t item_size() const noexcept { return static_cast<std::size_t>(view_.itemsize); }
    std::size_t length() const noexcept { return static_cast<std::size_t>(view_.shape[0]); }

    // The elements of a C-contiguous vector.
    template <class Element>
    std::span<Element> elements() const noexcept {
        return {static_cast<Element*>(view_.buf), length()};
    }

    // The elements of a vector with any strides that strides_whole passed.
    template <class Element>
    target_encoder::StridedVector<const Element> strided_elements() const noexcept {
        return {static_cast<const Element*>(view_.buf), length(), element_stride(0, sizeof(Element))};
    }

    // Column `col` of a writable matrix, which must hold elements of type T.
    template <std::floating_point T>
    target_encoder::StridedVector<T> column(std::size_t col) const noexcept {
        auto* origin = static_cast<std::byte*>(view_.buf) + static_cast<std::ptrdiff_t>(col) * view_.strides[1];
        return {reinterpret_cast<T*>(origin), length(), element_stride(0, sizeof(T))};
    }
    std::size_t column_count() const noexcept { return static_cast<std::size_t>(view_.shape[1]); }
    // Whether every element lies aligned for elements of this size.
    bool strides_whole(std::size_t element_size) const noexcept {
        const auto size = static_cast<std::ptrdiff_t>(element_size);
        for (int axis = 0; axis < view_.ndim; ++axis) {
            if (view_.strides[axis] % size != 0) return false;
        }
        return reinterpret_cast<std::uintptr_t>(view_.buf) % element_size == 0;
    }

    [[noreturn]] static void raise_type_error(const char* name, const char* expected) {
        PyErr_Format(PyExc_TypeError, "%s must be %s", name, expected);
        throw_python_error();
    }

private:
    static int flags_for(BufferLayout layout) noexcept {
        switch (layout) {
            case BufferLayout::contiguous_vector:
                return PyBUF_C_CONTIGUOUS | PyBUF_FORMAT;
            case BufferLayout::strided_vector:
                return PyBUF_STRIDES | PyBUF_FORMAT;
            case BufferLayout::writable_vector:
                return PyBUF_C_CONTIGUOUS | PyBUF_FORMAT | PyBUF_WRITABLE;
            default:
                return PyBUF_RECORDS;
        }
    }
    static const char* layout_text(BufferLayout layout) noexcept {
        switch (layout) {
            case BufferLayout::contiguous_vector:
                return "a C-contiguous array";
            case BufferLayout::strided_vector:
                return "an array";
            case BufferLayout::writable_vector:
                return "a writable C-contiguous array";
            default:
                return "a writable array";
        }
    }
    std::ptrdiff_t element_stride(int axis, std::size_t element_size) const noexcept {
        return view_.strides[axis] / static_cast<std::ptrdiff_t>(element_size);
    }

    Py_buffer view_{};
    char kind_ = '?';
};

template <std::floating_point T>
constexpr char float_kind = sizeof(T) == 8 ? 'd' : 'f';

// The float buffer of an argument, checked to hold T.
template <std::floating_point T>
void check_floats(const char* name, const HeldBuffer& buffer) {
    if (buffer.kind() != float_kind<T> || buffer.item_size() != sizeof(T)) {
        HeldBuffer::raise_type_error(name, sizeof(T) == 8 ? "an array of float64" : "an array of float32");
    }
}

// An integer of any width widened to 64 bits: 8-bit ones are codes and folds here, not characters.
template <std::integral I>
std::int64_t widened(I value) noexcept {
    return static_cast<std::int64_t>(value);  // NOLINT(bugprone-signed-char-misuse)
}

// Raises TypeError unless the buffer holds signed integers of 1, 2, 4 or 8 bytes.
inline void check_integers(const char* name, const HeldBuffer& buffer) {
    const bool signed_integers = std::string_view("bhilqn").find(buffer.kind()) != std::string_view::npos;
    const std::size_t size = buffer.item_size();
    if (!signed_integers || (size != 1 && size != 2 && size != 4 && size != 8)) {
        HeldBuffer::raise_type_error(name, "an array of signed integers");
    }
}

// Calls `work(codes)` with the signed integers of a buffer that check_integers passed, at their own width: as
// `const` ones, or for a writable buffer, as Writable asks, writable ones.
template <bool Writable = false, class Work>
decltype(auto) with_integers(const HeldBuffer& buffer, Work&& work) {
    switch (buffer.item_size()) {
        case 1:
            return work(buffer.elements<std::conditional_t<Writable, std::int8_t, const std::int8_t>>());
        case 2:
            return work(buffer.elements<std::conditional_t<Writable, std::int16_t, const std::int16_t>>());
        case 4:
            return work(buffer.elements<std::conditional_t<Writable, std::int32_t, const std::int32_t>>());
        default:
            return work(buffer.elements<std::conditional_t<Writable, std::int64_t, const std::int64_t>>());
    }
}

// Whether a buffer that check_integers passed is wide enough for every whole number from `least` to `greatest`.
inline bool holds_numbers(const HeldBuffer& buffer, std::int64_t least, std::int64_t greatest) noexcept {
    const int bits = static_cast<int>(buffer.item_size() * 8) - 1;
    const auto largest = static_cast<std::int64_t>((std::uint64_t{1} << bits) - 1);
    return least >= -largest - 1 && greatest <= largest;
}

// Whether a buffer that check_integers passed holds a code per row of a column of `rows` rows, and is wide enough
// for every code from 0 to `rows` and for `missing`.
inline bool codes_fit(const HeldBuffer& codes, std::size_t rows, std::int64_t missing) noexcept {
    return codes.length() == rows &&
           holds_numbers(codes, std::min<std::int64_t>(missing, 0), std::max(missing, static_cast<std::int64_t>(rows)));
}

// Raises TypeError unless the buffer holds aligned signed integers, or unsigned ones of at most 4 bytes: every
// value such a buffer holds fits a signed 64-bit integer.
inline void check_whole_numbers(const char* name, const HeldBuffer& buffer) {
    const std::size_t size = buffer.item_size();
    const bool unsigned_integers = std::string_view("BHILN").find(buffer.kind()) != std::string_view::npos && size <= 4;
    if (!unsigned_integers) check_integers(name, buffer);
    if (!buffer.strides_whole(size)) HeldBuffer::raise_type_error(name, "an aligned array");
}

// Calls `work(values)` with the strided integers of a buffer that check_whole_numbers passed, at their own type.
template <class Work>
void with_whole_numbers(const HeldBuffer& buffer, Work&& work) {
    const bool is_unsigned = std::string_view("BHILN").find(buffer.kind()) != std::string_view::npos;
    switch (buffer.item_size()) {
        case 1:
            return is_unsigned ? work(buffer.strided_elements<std::uint8_t>())
                               : work(buffer.strided_elements<std::int8_t>());
        case 2:
            return is_unsigned ? work(buffer.strided_elements<std::uint16_t>())
                               : work(buffer.strided_elements<std::int16_t>());
        case 4:
            return is_unsigned ? work(buffer.strided_elements<std::uint32_t>())
                               : work(buffer.strided_elements<std::int32_t>());
        default:
            return work(buffer.strided_elements<std::int64_t>());
    }
}

// The buffers of a sequence argument's items, each laid out as `layout` asks and passed to `check(name, buffer)`.
template <class Check>
std::vector<std::unique_ptr<HeldBuffer>> held_items(const char* name, PyObject* sequence, BufferLayout layout,
                                                    Check&& check) {
    const PyRef items = PyRef::steal_or_throw(PySequence_Fast(sequence, "expected a sequence of arrays"));
    const Py_ssize_t count = PySequence_Fast_GET_SIZE(items.get());
    std::vector<std::unique_ptr<HeldBuffer>> buffers;
    buffers.reserve(static_cast<std::size_t>(count));
    for (Py_ssize_t index = 0; index < count; ++index) {
        buffers.push_back(std::make_unique<HeldBuffer>(name, PySequence_Fast_GET_ITEM(items.get(), index), layout));
        check(name, *buffers.back());
    }
    return buffers;
}

}  // namespace zelvane
