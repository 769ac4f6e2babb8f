#pragma once

#include <cmath>
#include <concepts>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>

#include "abort.hpp"
#include "category_map.hpp"
#include "category_runs.hpp"
#include "mean.hpp"
#include "ordered_float.hpp"
#include "strided.hpp"
#include "worker_pool.hpp"

namespace target_encoder {

template <std::floating_point T>
struct TargetStatistics {
    T smoothing;
    std::uint64_t min_samples_leaf;
    std::optional<T> target_mean;
};

template <std::floating_point T>
T exponential(T x) {
    if constexpr (std::same_as<T, float>) {
        return ::expf(x);
    } else {
        return ::exp(x);
    }
}

// The category's target mean blended with the target mean, weighted by a
// logistic function of the category's row count. Every step is rounded at
// the width of T, in this order, so results are reproducible bit for bit.
template <std::floating_point T>
T blend_encoding(std::span<const T> category_targets, const TargetStatistics<T>& statistics) {
    if (!statistics.target_mean) {
        abort_call("Target statistics were not computed prior to encoding computation");
    }
    const T target_mean = *statistics.target_mean;
    const std::size_t rows = category_targets.size();
    if (rows == 1) return target_mean;
    const T category_mean = fixed_order_sum(category_targets) / static_cast<T>(rows);
    const T excess = static_cast<T>(rows) - static_cast<T>(statistics.min_samples_leaf);
    const T exponent = (-excess) / statistics.smoothing;
    const T weight = T{1} / (exponential(exponent) + T{1});
    return (weight * category_mean) + (target_mean * (T{1} - weight));
}

// The fitted table of one column: category key to encoding.
template <std::floating_point T>
class ColumnTargetEncoder {
    // Categories whose encodings one task computes.
    static constexpr std::size_t encoding_piece_size = 1 << 12;

public:
    ColumnTargetEncoder() = default;

    // Pairs row i's key with target value i for as many rows as both have,
    // groups the pairs by category keeping row order within each category,
    // and stores one encoding per category.
    static ColumnTargetEncoder fit(WorkerPool& pool, StridedVector<const T> column, StridedVector<const T> target,
                                   const TargetStatistics<T>& statistics) {
        const std::size_t pair_count = std::min(column.size, target.size);
        if (pair_count == 0) return ColumnTargetEncoder();
        const CategoryRuns<T> runs = category_runs(pool, column, target, pair_count);
        const std::size_t category_count = runs.category_count();
        auto encodings = std::make_unique_for_overwrite<T[]>(category_count);
        const std::size_t piece_count = (category_count + encoding_piece_size - 1) / encoding_piece_size;
        pool.for_each_range(0, piece_count, [&](std::size_t first_piece, std::size_t end_piece) {
            const std::size_t end = std::min(category_count, end_piece * encoding_piece_size);
            for (std::size_t category = first_piece * encoding_piece_size; category < end; ++category) {
                encodings[category] = blend_encoding(runs.targets_of(category), statistics);
            }
        });
        ColumnTargetEncoder encoder;
        encoder.encodings_ = CategoryMap<T>(category_count);
        for (std::size_t category = 0; category < category_count; ++category) {
            encoder.encodings_.insert_or_assign(runs.keys[category], encodings[category]);
        }
        return encoder;
    }

    // The encoding of the key's category, or null when the column never saw it.
    const T* encode(OrderedFloat<T> key) const noexcept { return encodings_.find(key); }

    std::size_t category_count() const noexcept { return encodings_.size(); }

private:
    CategoryMap<T> encodings_;
};

}  // namespace target_encoder
