#pragma once

#include <cassert>
#include <cstddef>
#include <memory>
#include <span>
#include <type_traits>

#include "buffer.hpp"

namespace target_encoder {

// A one-dimensional view with a signed element stride.
template <class T>
struct StridedVector {
    T* origin = nullptr;
    std::size_t size = 0;
    std::ptrdiff_t stride = 1;

    T& operator[](std::size_t index) const noexcept { return origin[static_cast<std::ptrdiff_t>(index) * stride]; }

    // The elements as they lie in memory; only for a stride of plus or minus one.
    std::span<T> storage() const noexcept {
        assert(stride == 1 || stride == -1 || size <= 1);
        if (size == 0) return {};
        return stride < 0 ? std::span<T>(origin - (size - 1), size) : std::span<T>(origin, size);
    }

    operator StridedVector<const T>() const noexcept
        requires(!std::is_const_v<T>)
    {
        return {origin, size, stride};
    }
};

// A two-dimensional view with a signed element stride per axis.
template <class T>
struct StridedMatrix {
    T* origin = nullptr;
    std::size_t rows = 0;
    std::size_t cols = 0;
    std::ptrdiff_t row_stride = 0;
    std::ptrdiff_t col_stride = 1;

    T& at(std::size_t row, std::size_t col) const noexcept {
        return origin[static_cast<std::ptrdiff_t>(row) * row_stride + static_cast<std::ptrdiff_t>(col) * col_stride];
    }

    StridedVector<T> column(std::size_t col) const noexcept {
        return {origin + static_cast<std::ptrdiff_t>(col) * col_stride, rows, row_stride};
    }

    operator StridedMatrix<const T>() const noexcept
        requires(!std::is_const_v<T>)
    {
        return {origin, rows, cols, row_stride, col_stride};
    }
};

// A matrix that owns its one block of memory. The strides may be negative, so
// element (0, 0) need not be the start of the block.
template <class T>
class OwnedMatrix {
public:
    OwnedMatrix(std::size_t rows, std::size_t cols, std::ptrdiff_t row_stride, std::ptrdiff_t col_stride,
                std::size_t origin_offset, PageFaults faults = PageFaults::as_written)
        : buffer_(uninitialized_block<T>(rows * cols, faults)),
          element_count_(rows * cols),
          view_{buffer_.get() + origin_offset, rows, cols, row_stride, col_stride} {}

    const StridedMatrix<T>& view() const noexcept { return view_; }
    T* block() const noexcept { return buffer_.get(); }
    std::size_t element_count() const noexcept { return element_count_; }

    // Hands the block over to a new owner; the matrix is empty afterwards.
    Block<T> release_block() noexcept {
        view_ = {};
        element_count_ = 0;
        return std::move(buffer_);
    }

private:
    Block<T> buffer_;
    std::size_t element_count_;
    StridedMatrix<T> view_;
};

}  // namespace target_encoder
