#pragma once

#include <algorithm>
#include <concepts>
#include <cstddef>
#include <cstdlib>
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
    template <class PoolSource>
    static MatrixEncoder fit(StridedMatrix<const T> data, StridedVector<const T> target,
                             TargetStatistics<T>& statistics, PoolSource&& pool_source) {
        statistics.target_mean = mean(target.storage());
        if (!statistics.target_mean) abort_call(absent_value_message);
        MatrixEncoder encoder;
        encoder.column_encoders_.resize(data.cols);
        WorkerPool& pool = pool_source();
        const auto fit_columns = [&](std::size_t first, std::size_t end) {
            BlendWeights<T> weights(statistics);
            for (std::size_t col = first; col < end; ++col) {
                encoder.column_encoders_[col] =
                    ColumnTargetEncoder<T>::fit(pool, data.column(col), target, statistics, weights);
            }
        };
        // Waking the pool costs more than fitting a small matrix outright.
        if (data.rows * data.cols < parallel_fit_cells) {
            fit_columns(0, data.cols);
        } else {
            pool.for_each_range(0, data.cols, fit_columns);
        }
        return encoder;
    }

    // Overwrites every key of `data` with its column's encoding.
    void transform(StridedMatrix<T> data) const { transform(data, data); }

    // Writes the encoding of every key of `keys` to the same place in
    // `encoded`, a matrix of the same shape and layout (or `keys` itself),
    // walking the matrices in the order they lie in memory. A row-major
    // matrix of many columns goes a block of columns at a time, row by row,
    // so that the block's encoders stay in cache for every row; one of a few
    // columns goes a tile of rows at a time, each tile column by column, so
    // that a column's table stays at hand while the tile stays in cache. A
    // failure is the one a walk column by column would meet first: an unseen
    // key in a fitted column (one message for all of them) before a column
    // beyond the fitted ones.
    void transform(StridedMatrix<const T> keys, StridedMatrix<T> encoded) const {
        constexpr std::size_t tile_rows = 64;
        constexpr std::size_t many_cols = 64;
        constexpr std::size_t block_cols = 256;
        const std::size_t fitted_cols = std::min(keys.cols, column_encoders_.size());
        const auto encode = [&](std::size_t col, std::size_t first, std::size_t end) {
            if (!column_encoders_[col].encode_rows(keys.column(col), encoded.column(col), first, end)) {
                abort_call(absent_value_message);
            }
        };
        const bool row_major = std::abs(keys.row_stride) > std::abs(keys.col_stride);
        if (row_major && fitted_cols >= many_cols) {
            for (std::size_t first_col = 0; first_col < fitted_cols; first_col += block_cols) {
                const std::size_t end_col = std::min(fitted_cols, first_col + block_cols);
                // The block's encoders are asked for all at once rather than
                // one at a time as the first row reaches each: a wide matrix
                // of short columns holds more encoders than cells.
                for (std::size_t col = first_col; col < end_col; ++col) __builtin_prefetch(&column_encoders_[col]);
                for (std::size_t row = 0; row < keys.rows; ++row) {
                    for (std::size_t col = first_col; col < end_col; ++col) {
                        const T* encoding = column_encoders_[col].encode(OrderedFloat<T>{keys.at(row, col)});
                        if (encoding == nullptr) abort_call(absent_value_message);
                        encoded.at(row, col) = *encoding;
                    }
                }
            }
        } else if (row_major && fitted_cols != 0) {  // with no column, the row walk would still count every row
            for (std::size_t first = 0; first < keys.rows; first += tile_rows) {
                const std::size_t end = std::min(keys.rows, first + tile_rows);
                for (std::size_t col = 0; col < fitted_cols; ++col) encode(col, first, end);
            }
        } else {
            for (std::size_t col = 0; col < fitted_cols; ++col) encode(col, 0, keys.rows);
        }
        if (keys.cols > column_encoders_.size()) {
            abort_call(column_out_of_range_message(column_encoders_.size()));
        }
    }

    std::size_t column_count() const noexcept { return column_encoders_.size(); }

private:
    static constexpr std::size_t parallel_fit_cells = 1 << 14;

    std::vector<ColumnTargetEncoder<T>, HugePageAllocator<ColumnTargetEncoder<T>>> column_encoders_;
};

}  // namespace target_encoder
