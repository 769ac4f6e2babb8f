#pragma once

#include <algorithm>
#include <concepts>
#include <cstddef>
#include <string>
#include <vector>

#include "abort.hpp"
#include "column_target_encoder.hpp"
#include "mean.hpp"
#include "strided.hpp"
#include "worker_pool.hpp"

namespace target_encoder {

// One fitted column encoder per column of the training matrix, in column order.
template <std::floating_point T>
class MatrixEncoder {
public:
    // Computes the target mean over the whole target, then fits the columns
    // in parallel on the pool that `pool_source` yields (asked only once the
    // target mean exists). The target must be one block: stride 1 or -1.
    template <class PoolSource = WorkerPool& (*)()>
    static MatrixEncoder fit(StridedMatrix<const T> data, StridedVector<const T> target,
                             TargetStatistics<T>& statistics, PoolSource&& pool_source = global_pool) {
        statistics.target_mean = mean(target.storage());
        if (!statistics.target_mean) abort_call(absent_value_message);
        MatrixEncoder encoder;
        encoder.column_encoders_.resize(data.cols);
        WorkerPool& pool = pool_source();
        ColumnFit fit_columns{pool, data, target, statistics, encoder.column_encoders_};
        if (data.cols == 1) {
            fit_columns.fit_sequentially(0, 1);
        } else if (data.cols >= 2) {
            pool.run_inside([&](bool) { fit_columns(0, data.cols, pool.worker_count(), false); });
        }
        return encoder;
    }

    // Overwrites every key of `data` with its column's encoding.
    void transform(StridedMatrix<T> data) const {
        for (std::size_t col = 0; col < data.cols; ++col) {
            if (col >= column_encoders_.size()) {
                abort_call("index out of bounds: the len is " + std::to_string(column_encoders_.size()) +
                           " but the index is " + std::to_string(col));
            }
            const ColumnTargetEncoder<T>& column_encoder = column_encoders_[col];
            const StridedVector<T> column = data.column(col);
            for (std::size_t row = 0; row < column.size; ++row) {
                const T* encoding = column_encoder.encode(OrderedFloat<T>{column[row]});
                if (encoding == nullptr) abort_call(absent_value_message);
                column[row] = *encoding;
            }
        }
    }

    std::size_t column_count() const noexcept { return column_encoders_.size(); }

private:
    // Splits the column range in halves recursively. The number of further
    // splits starts at the worker count and halves at each split; a half that
    // another worker took may split again, so idle workers keep getting work.
    struct ColumnFit {
        WorkerPool& pool;
        StridedMatrix<const T> data;
        StridedVector<const T> target;
        const TargetStatistics<T>& statistics;
        std::vector<ColumnTargetEncoder<T>>& slots;

        void operator()(std::size_t first, std::size_t last, std::size_t splits, bool migrated) {
            if (last - first < 2 || (splits == 0 && !migrated)) {
                fit_sequentially(first, last);
                return;
            }
            const std::size_t remaining = migrated ? std::max(pool.worker_count(), splits / 2) : splits / 2;
            const std::size_t middle = first + (last - first) / 2;
            pool.join([&] { (*this)(first, middle, remaining, false); },
                      [&](bool moved) { (*this)(middle, last, remaining, moved); });
        }

        void fit_sequentially(std::size_t first, std::size_t last) {
            for (std::size_t col = first; col < last; ++col) {
                slots[col] = ColumnTargetEncoder<T>::fit(pool, data.column(col), target, statistics);
            }
        }
    };

    std::vector<ColumnTargetEncoder<T>> column_encoders_;
};

}  // namespace target_encoder
