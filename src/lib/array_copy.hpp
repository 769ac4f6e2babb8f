#pragma once

#include <algorithm>
#include <bit>
#include <concepts>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <optional>

#include "target_encoder/global_pool.hpp"
#include "target_encoder/ordered_float.hpp"
#include "target_encoder/strided.hpp"

namespace zelvane {

// A two-dimensional array as NumPy describes it: strides in bytes, which
// need not be multiples of the element size, and a byte order that may be
// the opposite of the machine's.
struct ByteMatrix {
    const std::byte* origin;
    std::size_t rows;
    std::size_t cols;
    std::ptrdiff_t row_stride;
    std::ptrdiff_t col_stride;
    bool byte_swapped;
};

template <std::floating_point T>
T load_element(const std::byte* source, bool byte_swapped) noexcept {
    using Bits = typename target_encoder::OrderedFloat<T>::Bits;
    Bits bits;
    std::memcpy(&bits, source, sizeof bits);
    if (byte_swapped) {
        if constexpr (sizeof(Bits) == 4) {
            bits = __builtin_bswap32(bits);
        } else {
            bits = __builtin_bswap64(bits);
        }
    }
    return std::bit_cast<T>(bits);
}

// Elements one task of a pool copy moves: enough to pay for waking a worker.
inline constexpr std::size_t copy_block_elements = std::size_t{1} << 18;

namespace detail {

// Whether the axes, taken as (outer, inner), tile one block of memory with
// no gaps, axes of extent one (whose stride means nothing) included.
inline bool fills_block(std::size_t outer_extent, std::ptrdiff_t outer_stride, std::size_t inner_extent,
                        std::ptrdiff_t inner_stride, std::size_t element_size) {
    const auto inner_ok = inner_extent <= 1 || static_cast<std::size_t>(std::abs(inner_stride)) == element_size;
    const auto outer_ok =
        outer_extent <= 1 || static_cast<std::size_t>(std::abs(outer_stride)) == inner_extent * element_size;
    return inner_ok && outer_ok;
}

inline std::ptrdiff_t element_stride(std::size_t extent, std::ptrdiff_t byte_stride, std::size_t element_size,
                                     std::ptrdiff_t stride_if_unused) {
    return extent <= 1 ? stride_if_unused : byte_stride / static_cast<std::ptrdiff_t>(element_size);
}

}  // namespace detail

// Runs a copy's `body(first, end)` over all of [0, count): at once on the
// calling thread, or in blocks on the engine's pool, which is sized by
// `pool_size` should this call create it. The pool is asked for only when
// there is work, so a failed allocation is reported before it. Waiting for
// the pool with the interpreter lock held would stall every Python thread
// while the workers finish other fits: use the pool only without the lock.
class CopySplitter {
public:
    static CopySplitter on_calling_thread() noexcept { return CopySplitter(nullptr); }
    static CopySplitter on_pool(const worker_pool::SizeEnvironment& pool_size) noexcept {
        return CopySplitter(&pool_size);
    }

    template <class Body>
    void operator()(std::size_t count, std::size_t block, Body&& body) const {
        if (pool_size_ == nullptr || count <= block) {
            body(std::size_t{0}, count);
            return;
        }
        const std::size_t block_count = (count + block - 1) / block;
        target_encoder::global_pool(*pool_size_)
            .for_each_range(0, block_count, [&](std::size_t first, std::size_t end) {
                body(first * block, std::min(count, end * block));
            });
    }

private:
    explicit CopySplitter(const worker_pool::SizeEnvironment* pool_size) noexcept : pool_size_(pool_size) {}
    const worker_pool::SizeEnvironment* pool_size_;
};

// Where the elements of an array that fills one block of memory lie, in
// elements: the layout a copy of it keeps, axes running backwards included.
struct BlockLayout {
    std::size_t rows;
    std::size_t cols;
    std::ptrdiff_t row_stride;
    std::ptrdiff_t col_stride;
    // How far element (0, 0) sits into the block, as far as the reversed axes reach.
    std::size_t origin_offset;

    // A new, uninitialised matrix with this layout.
    template <std::floating_point T>
    target_encoder::OwnedMatrix<T> new_matrix(
        target_encoder::PageFaults faults = target_encoder::PageFaults::as_written) const {
        return target_encoder::OwnedMatrix<T>(rows, cols, row_stride, col_stride, origin_offset, faults);
    }

    // The array itself as a matrix of native floats with this layout, when
    // it can be read as one: in the machine's byte order, aligned for T.
    template <std::floating_point T>
    std::optional<target_encoder::StridedMatrix<const T>> native_view(const ByteMatrix& source) const {
        if (source.byte_swapped || reinterpret_cast<std::uintptr_t>(source.origin) % alignof(T) != 0) {
            return std::nullopt;
        }
        return target_encoder::StridedMatrix<const T>{reinterpret_cast<const T*>(source.origin), rows, cols, row_stride,
                                                      col_stride};
    }
};

// The block layout of a nonempty array that fills one block, else nothing.
template <std::floating_point T>
std::optional<BlockLayout> block_layout(const ByteMatrix& source) {
    constexpr std::size_t size = sizeof(T);
    const std::size_t rows = source.rows;
    const std::size_t cols = source.cols;
    if (rows == 0 || cols == 0) return std::nullopt;
    const bool row_major = detail::fills_block(rows, source.row_stride, cols, source.col_stride, size);
    const bool col_major = detail::fills_block(cols, source.col_stride, rows, source.row_stride, size);
    if (!(row_major || col_major)) return std::nullopt;
    const std::ptrdiff_t row_stride =
        detail::element_stride(rows, source.row_stride, size, row_major ? static_cast<std::ptrdiff_t>(cols) : 1);
    const std::ptrdiff_t col_stride =
        detail::element_stride(cols, source.col_stride, size, row_major ? 1 : static_cast<std::ptrdiff_t>(rows));
    const std::size_t origin_offset = (row_stride < 0 ? (rows - 1) * static_cast<std::size_t>(-row_stride) : 0) +
                                      (col_stride < 0 ? (cols - 1) * static_cast<std::size_t>(-col_stride) : 0);
    return BlockLayout{rows, cols, row_stride, col_stride, origin_offset};
}

// Copies an array into a new matrix of native floats. An array that fills
// one block keeps its layout (and its reversed axes), copied in one pass in
// memory order; any other is copied row by row into a row-major matrix,
// reading every element exactly through its byte strides.
template <std::floating_point T>
target_encoder::OwnedMatrix<T> copy_matrix(const ByteMatrix& source, const CopySplitter& split) {
    constexpr std::size_t size = sizeof(T);
    const std::optional<BlockLayout> layout = block_layout<T>(source);
    if (!layout) {
        target_encoder::OwnedMatrix<T> copy(source.rows, source.cols, static_cast<std::ptrdiff_t>(source.cols), 1, 0);
        T* target = copy.block();
        for (std::size_t row = 0; row < source.rows && source.cols != 0; ++row) {
            const std::byte* source_row = source.origin + static_cast<std::ptrdiff_t>(row) * source.row_stride;
            for (std::size_t col = 0; col < source.cols; ++col) {
                *target++ = load_element<T>(source_row + static_cast<std::ptrdiff_t>(col) * source.col_stride,
                                            source.byte_swapped);
            }
        }
        return copy;
    }
    target_encoder::OwnedMatrix<T> copy = layout->new_matrix<T>();
    const std::byte* block_start = source.origin - layout->origin_offset * size;
    split(copy.element_count(), copy_block_elements, [&](std::size_t first, std::size_t end) {
        if (source.byte_swapped) {
            for (std::size_t index = first; index < end; ++index) {
                copy.block()[index] = load_element<T>(block_start + index * size, true);
            }
        } else {
            std::memcpy(copy.block() + first, block_start + first * size, (end - first) * size);
        }
    });
    return copy;
}

// An array as the engine reads it: the array's own memory where it fills
// one block of native, aligned floats and the reader may read it there, or
// else a copy of its own. Reading in place saves a pass over memory, and
// faulting in fresh pages for the copy, which cost more than a fit of a
// few categories.
template <std::floating_point T>
class ReadableMatrix {
public:
    // `copy()` makes the copy when the array cannot or may not be read in place.
    template <class Copy>
    ReadableMatrix(const ByteMatrix& source, bool may_read_in_place, Copy&& copy) {
        const std::optional<BlockLayout> layout = may_read_in_place ? block_layout<T>(source) : std::nullopt;
        const auto in_place = layout ? layout->native_view<T>(source) : std::nullopt;
        view_ = in_place ? *in_place : copy_.emplace(copy()).view();
    }

    const target_encoder::StridedMatrix<const T>& view() const noexcept { return view_; }

    // Whether the view is the array itself rather than a copy.
    bool in_place() const noexcept { return !copy_; }

private:
    std::optional<target_encoder::OwnedMatrix<T>> copy_;
    target_encoder::StridedMatrix<const T> view_;
};

// Copies an array into a new column-major matrix of native floats, so that
// every column can be read in one sequential sweep. Rows go in tiles small
// enough for a tile of every column to stay in cache while it is copied.
template <std::floating_point T>
target_encoder::OwnedMatrix<T> copy_columns(const ByteMatrix& source, const CopySplitter& split) {
    constexpr std::size_t tile_rows = 256;
    const std::size_t rows = source.rows;
    target_encoder::OwnedMatrix<T> copy(rows, source.cols, 1, static_cast<std::ptrdiff_t>(rows), 0);
    if (source.cols == 0) return copy;
    const std::size_t block_rows = std::max(tile_rows, copy_block_elements / source.cols / tile_rows * tile_rows);
    split(rows, block_rows, [&](std::size_t first_row, std::size_t end_row) {
        for (std::size_t first = first_row; first < end_row; first += tile_rows) {
            const std::size_t end = std::min(end_row, first + tile_rows);
            for (std::size_t col = 0; col < source.cols; ++col) {
                const std::byte* column = source.origin + static_cast<std::ptrdiff_t>(col) * source.col_stride;
                T* target = copy.block() + col * rows;
                for (std::size_t row = first; row < end; ++row) {
                    target[row] = load_element<T>(column + static_cast<std::ptrdiff_t>(row) * source.row_stride,
                                                  source.byte_swapped);
                }
            }
        }
    });
    return copy;
}

}  // namespace zelvane
