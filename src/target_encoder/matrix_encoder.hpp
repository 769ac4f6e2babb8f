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
#include "row_chunks.hpp"
#include "strided.hpp"

namespace target_encoder {

// One fitted column encoder per column of the training matrix, in column order.
template <std::floating_point T>
class MatrixEncoder {
public:
    // Computes the target mean over the whole target, then fits the columns
    // in parallel on the pool that `pool_source` yields (asked only once the
    // target mean exists). The target must be one block: stride 1 or -1.
    template <class PoolSource>
    static MatrixEncoder fit(StridedMatrix<const T> data, StridedVector<const T> target,
                             TargetStatistics<T>& statistics, PoolSource&& pool_source) {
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
                    ColumnTargetEncoder<T>::fit(pool, data.column(col), target, statistics, weights));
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
        if (!encode_piece(keys, encoded, {0, fitted_cols}, {0, keys.rows})) abort_call(absent_value_message);
        check_width(keys.cols);
    }

    // The same, the matrix cut into pieces that the pool's workers encode.
    // The failure is reported once, by the calling thread, as it would be
    // without the pool.
    void transform(WorkerPool& pool, StridedMatrix<const T> keys, StridedMatrix<T> encoded) const {
        const Pieces pieces(keys, std::min(keys.cols, column_count_));
        std::atomic<bool> unseen = false;
        pool.for_each_range(0, pieces.count(), [&](std::size_t first, std::size_t end) {
            for (std::size_t piece = first; piece < end && !unseen.load(std::memory_order_relaxed); ++piece) {
                if (!encode_piece(keys, encoded, pieces.columns(piece), pieces.rows(piece))) {
                    unseen.store(true, std::memory_order_relaxed);
                }
            }
        });
        if (unseen.load(std::memory_order_relaxed)) abort_call(absent_value_message);
        check_width(keys.cols);
    }

    // Whether a matrix of `cells` cells is worth encoding on the pool:
    // waking it costs more than encoding a small matrix outright.
    static bool worth_sharing(std::size_t cells) noexcept { return cells >= 2 * piece_cells; }

    std::size_t column_count() const noexcept { return column_count_; }

private:
    static constexpr std::size_t parallel_fit_cells = 1 << 14;
    // Cells one piece of a shared transform holds, about.
    static constexpr std::size_t piece_cells = 1 << 15;
    static constexpr std::size_t tile_rows = 32;
    static constexpr std::size_t block_cols = 256;

    // Whether a matrix is walked row by row: its rows lie further apart than its columns.
    static bool row_walk(StridedMatrix<const T> keys) noexcept {
        return std::abs(keys.row_stride) > std::abs(keys.col_stride);
    }

    // The fitted columns of a matrix cut into rectangles of about
    // `piece_cells` cells, each lying in as few runs of memory as the walk
    // allows: a row-walked piece spans a block of columns, a column-walked
    // one whole columns, or a part of one long column.
    class Pieces {
    public:
        Pieces(StridedMatrix<const T> keys, std::size_t fitted_cols) noexcept
            : fitted_cols_(fitted_cols), rows_(keys.rows) {
            if (row_walk(keys)) {
                width_ = std::min(block_cols, std::max<std::size_t>(fitted_cols, 1));
                height_ = std::max(tile_rows, piece_cells / width_ / tile_rows * tile_rows);
            } else {
                height_ = std::clamp<std::size_t>(rows_, 1, piece_cells);
                width_ = std::max<std::size_t>(1, piece_cells / height_);
            }
            row_pieces_ = (rows_ + height_ - 1) / height_;
            col_pieces_ = (fitted_cols + width_ - 1) / width_;
        }

        std::size_t count() const noexcept { return row_pieces_ * col_pieces_; }
        IndexRange columns(std::size_t piece) const noexcept {
            const std::size_t first = piece / row_pieces_ * width_;
            return {first, std::min(fitted_cols_, first + width_)};
        }
        IndexRange rows(std::size_t piece) const noexcept {
            const std::size_t first = piece % row_pieces_ * height_;
            return {first, std::min(rows_, first + height_)};
        }

    private:
        std::size_t fitted_cols_;
        std::size_t rows_;
        std::size_t width_ = 1;
        std::size_t height_ = 1;
        std::size_t row_pieces_ = 0;
        std::size_t col_pieces_ = 0;
    };

    // Encodes the cells of `cols` x `rows` in memory order; false at the
    // first unseen key. A row-walked matrix goes a block of columns at a
    // time. Encoders that keep their categories inline are read for every
    // row of the block in turn: they hold more bytes than the cells of a
    // short column, and a block's stay in cache. Columns with tables go a
    // tile of rows at a time, each tile column by column: a column's table
    // stays at hand for the tile, and the tile's rows stay in cache, on a
    // few pages, for the whole block.
    bool encode_piece(StridedMatrix<const T> keys, StridedMatrix<T> encoded, IndexRange cols,
                      IndexRange rows) const noexcept {
        if (!row_walk(keys)) {
            for (std::size_t col = cols.first; col < cols.end; ++col) {
                if (!column_encoder(col).encode_rows(keys.column(col), encoded.column(col), rows.first, rows.end)) {
                    return false;
                }
            }
            return true;
        }
        for (std::size_t first_col = cols.first; first_col < cols.end; first_col += block_cols) {
            const std::size_t end_col = std::min(cols.end, first_col + block_cols);
            // The block's encoders are asked for all at once rather than
            // one at a time as the first row reaches each.
            for (std::size_t col = first_col; col < end_col; ++col) __builtin_prefetch(&rooms_[col]);
            if (!holds_tables_) {
                for (std::size_t row = rows.first; row < rows.end; ++row) {
                    for (std::size_t col = first_col; col < end_col; ++col) {
                        const T* encoding = column_encoder(col).find_inline(keys.at(row, col));
                        if (encoding == nullptr) return false;
                        encoded.at(row, col) = *encoding;
                    }
                }
                continue;
            }
            for (std::size_t first = rows.first; first < rows.end; first += tile_rows) {
                const std::size_t end = std::min(rows.end, first + tile_rows);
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
