#pragma once

#include <cmath>
#include <concepts>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>

#include "abort.hpp"
#include "category_map.hpp"
#include "mean.hpp"
#include "ordered_float.hpp"
#include "parallel_sort.hpp"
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
    // A category has at least one row, so with two or more its mean exists.
    const T category_mean = *mean(category_targets);
    const T excess = static_cast<T>(rows) - static_cast<T>(statistics.min_samples_leaf);
    const T exponent = (-excess) / statistics.smoothing;
    const T weight = T{1} / (exponential(exponent) + T{1});
    return (weight * category_mean) + (target_mean * (T{1} - weight));
}

// The fitted table of one column: category key to encoding.
template <std::floating_point T>
class ColumnTargetEncoder {
public:
    ColumnTargetEncoder() = default;

    // Pairs row i's key with target value i for as many rows as both have,
    // groups the pairs by category keeping row order within each category,
    // and stores one encoding per category.
    static ColumnTargetEncoder fit(WorkerPool& pool, StridedVector<const T> column, StridedVector<const T> target,
                                   const TargetStatistics<T>& statistics) {
        const std::size_t pair_count = std::min(column.size, target.size);
        if (pair_count == 0) return ColumnTargetEncoder();
        using Bits = typename OrderedFloat<T>::Bits;
        struct Pair {
            Bits key;
            T target;
        };
        auto pairs = std::make_unique_for_overwrite<Pair[]>(pair_count);
        for (std::size_t row = 0; row < pair_count; ++row) {
            pairs[row] = Pair{OrderedFloat<T>{column[row]}.sort_bits(), target[row]};
        }
        {
            auto scratch = std::make_unique_for_overwrite<Pair[]>(pair_count);
            parallel_stable_sort(pool, std::span<Pair>(pairs.get(), pair_count),
                                 std::span<Pair>(scratch.get(), pair_count),
                                 [](const Pair& a, const Pair& b) { return a.key < b.key; });
        }
        std::size_t category_count = 1;
        auto sorted_targets = std::make_unique_for_overwrite<T[]>(pair_count);
        for (std::size_t index = 0; index < pair_count; ++index) {
            sorted_targets[index] = pairs[index].target;
            if (index > 0 && pairs[index].key != pairs[index - 1].key) ++category_count;
        }
        ColumnTargetEncoder encoder;
        encoder.encodings_ = CategoryMap<T>(category_count);
        for (std::size_t start = 0; start < pair_count;) {
            std::size_t end = start + 1;
            while (end < pair_count && pairs[end].key == pairs[start].key) ++end;
            const std::span<const T> category_targets(sorted_targets.get() + start, end - start);
            encoder.encodings_.insert_or_assign(OrderedFloat<T>::from_sort_bits(pairs[start].key),
                                                blend_encoding(category_targets, statistics));
            start = end;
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
