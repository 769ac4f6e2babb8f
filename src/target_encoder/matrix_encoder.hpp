#pragma once

#include <algorithm>
#include <atomic>
#include <concepts>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <new>
#include <utility>
#include <vector>

#include "abort.hpp"
#include "buffer.hpp"
#include "column_target_encoder.hpp"
#include "fixed_texts.hpp"
#include "global_pool.hpp"
#include "mean.hpp"
#include "ordered_float.hpp"
#include "strided.hpp"

namespace target_encoder {

// One fitted column encoder per column of the training matrix, in column order.
template <std::floating_point T>
class MatrixEncoder {
public:
    // Computes the target mean over the whole target, then fits the columns
    // in parallel on the pool that `pool_source` yields (asked only once the
    // target mean exists). The target must be one block: stride 1 or -1.
    // `key_memory` tells whether another thread may write the data meanwhile.
    template <class PoolSource>
    static MatrixEncoder fit(StridedMatrix<const T> data, StridedVector<const T> target,
                             TargetStatistics<T>& statistics, PoolSource&& pool_source,
                             KeyMemory key_memory = KeyMemory::fit_only) {
        statistics.target_mean = mean(target.storage());
        if (!statistics.target_mean) abort_call(absent_value_message);
        MatrixEncoder encoder;
        encoder.rooms_ = uninitialized_block<EncoderRoom>(data.cols);
        // Which rooms hold an encoder, for undoing a fit that fails part way.
        std::vector<std::uint8_t> built(data.cols, 0);
        std::atomic<bool> any_tables = false;
        WorkerPool& pool = pool_source();
        const auto fit_columns = [&](std::size_t first, std::size_t end) {
            BlendWeights<T> weights(statistics);
            bool tables = false;
            for (std::size_t col = first; col < end; ++col) {
                const auto* fitted = new (&encoder.rooms_[col]) ColumnTargetEncoder<T>(
                    ColumnTargetEncoder<T>::fit(pool, data.column(col), target, statistics, weights, key_memory));
                built[col] = 1;
                tables |= !fitted->holds_categories_inline();
            }
            if (tables) any_tables.store(true, std::memory_order_relaxed);
        };
        try {
            // Waking the pool costs more than fitting a small matrix outright.
            if (data.rows * data.cols < parallel_fit_cells) {
                fit_columns(0, data.cols);
            } else {
                pool.for_each_range(0, data.cols, fit_columns);
            }
        } catch (...) {
            for (std::size_t col = 0; col < data.cols; ++col) {
                if (built[col] != 0) encoder.column_encoder(col).~ColumnTargetEncoder();
            }
            throw;
        }
        encoder.column_count_ = data.cols;
        encoder.holds_tables_ = any_tables.load(std::memory_order_relaxed);
        return encoder;
    }

    MatrixEncoder(MatrixEncoder&& other) noexcept
        : rooms_(std::move(other.rooms_)),
          column_count_(std::exchange(other.column_count_, 0)),
          holds_tables_(std::exchange(other.holds_tables_, false)) {}
    MatrixEncoder& operator=(MatrixEncoder&& other) noexcept {
        MatrixEncoder(std::move(other)).swap(*this);
        return *this;
    }
    MatrixEncoder(const MatrixEncoder&) = delete;
    MatrixEncoder& operator=(const MatrixEncoder&) = delete;

    // Encoders whose categories are all inline own nothing: a matrix of
    // only those is freed without reading them again.
    ~MatrixEncoder() {
        if (!holds_tables_) return;
        for (std::size_t col = 0; col < column_count_; ++col) column_encoder(col).~ColumnTargetEncoder();
    }

    void swap(MatrixEncoder& other) noexcept {
        std::swap(rooms_, other.rooms_);
        std::swap(column_count_, other.column_count_);
        std::swap(holds_tables_, other.holds_tables_);
    }

    // Overwrites every key of `data` with its column's encoding.
    void transform(StridedMatrix<T> data) const { transform(data, data); }

    // Writes the encoding of every key of `keys` to the same place in
    // `encoded`, a matrix of the same shape and layout (or `keys` itself),
    // walking the matrices in the order they lie in memory. A failure is the
    // one a walk column by column would meet first: an unseen key in a
    // fitted column (one message for all of them) before a column beyond
    // the fitted ones.
    void transform(StridedMatrix<const T> keys, StridedMatrix<T> encoded) const {
        const std::size_t fitted_cols = std::min(keys.cols, column_count_);
        if (!encode_cells(keys, encoded, fitted_cols)) abort_call(absent_value_message);
        check_width(keys.cols);
    }

    std::size_t column_count() const noexcept { return column_count_; }

private:
    static constexpr std::size_t parallel_fit_cells = 1 << 14;
    static constexpr std::size_t tile_rows = 32;
    static constexpr std::size_t block_cols = 256;

    // Whether a matrix is walked row by row: its rows lie further apart than its columns.
    static bool row_walk(StridedMatrix<const T> keys) noexcept {
        return std::abs(keys.row_stride) > std::abs(keys.col_stride);
    }

    // Encodes the cells of the first `fitted_cols` columns in memory order;
    // false at the first unseen key. A row-walked matrix goes a block of columns at a
    // time. Encoders that keep their categories inline are read for every
    // row of the block in turn: they hold more bytes than the cells of a
    // short column, and a block's stay in cache. Columns with tables go a
    // tile of rows at a time, each tile column by column: a column's table
    // stays at hand for the tile, and the tile's rows stay in cache, on a
    // few pages, for the whole block.
    bool encode_cells(StridedMatrix<const T> keys, StridedMatrix<T> encoded, std::size_t fitted_cols) const noexcept {
        if (!row_walk(keys)) {
            for (std::size_t col = 0; col < fitted_cols; ++col) {
                if (!column_encoder(col).encode_rows(keys.column(col), encoded.column(col), 0, keys.rows)) {
                    return false;
                }
            }
            return true;
        }
        for (std::size_t first_col = 0; first_col < fitted_cols; first_col += block_cols) {
            const std::size_t end_col = std::min(fitted_cols, first_col + block_cols);
            // The block's encoders are asked for all at once rather than
            // one at a time as the first row reaches each.
            for (std::size_t col = first_col; col < end_col; ++col) __builtin_prefetch(&rooms_[col]);
            if (!holds_tables_) {
                for (std::size_t row = 0; row < keys.rows; ++row) {
                    for (std::size_t col = first_col; col < end_col; ++col) {
                        const T* encoding = column_encoder(col).find_inline(keys.at(row, col));
                        if (encoding == nullptr) return false;
                        encoded.at(row, col) = *encoding;
                    }
                }
                continue;
            }
            for (std::size_t first = 0; first < keys.rows; first += tile_rows) {
                const std::size_t end = std::min(keys.rows, first + tile_rows);
                for (std::size_t col = first_col; col < end_col; ++col) {
                    if (!column_encoder(col).encode_rows(keys.column(col), encoded.column(col), first, end)) {
                        return false;
                    }
                }
            }
        }
        return true;
    }

    void check_width(std::size_t cols) const {
        if (cols > column_count_) abort_call(column_out_of_range_message(column_count_));
    }

    MatrixEncoder() = default;

    // Room for one column's encoder, built there by the task that fits the
    // column: a wide matrix of short columns holds more bytes of encoders
    // than of cells, and they are then written once, in parallel, rather
    // than set up beforehand by one thread and written again.
    struct alignas(ColumnTargetEncoder<T>) EncoderRoom {
        std::byte bytes[sizeof(ColumnTargetEncoder<T>)];
    };

    const ColumnTargetEncoder<T>& column_encoder(std::size_t col) const noexcept {
        return *std::launder(reinterpret_cast<const ColumnTargetEncoder<T>*>(&rooms_[col]));
    }
    ColumnTargetEncoder<T>& column_encoder(std::size_t col) noexcept {
        return *std::launder(reinterpret_cast<ColumnTargetEncoder<T>*>(&rooms_[col]));
    }

    Block<EncoderRoom> rooms_;
    std::size_t column_count_ = 0;
    bool holds_tables_ = false;
};

}  // namespace target_encoder
