#pragma once

#include <algorithm>
#include <array>
#include <bitset>
#include <cmath>
#include <concepts>
#include <cstdint>
#include <limits>
#include <memory>
#include <optional>
#include <span>
#include <utility>
#include <variant>
#include <vector>

#include "abort.hpp"
#include "buffer.hpp"
#include "category_map.hpp"
#include "category_runs.hpp"
#include "code_range.hpp"
#include "code_table.hpp"
#include "few_categories.hpp"
#include "fixed_texts.hpp"
#include "global_pool.hpp"
#include "grouping.hpp"
#include "key_sums.hpp"
#include "mean.hpp"
#include "ordered_float.hpp"
#include "row_chunks.hpp"
#include "streaming_sum.hpp"
#include "strided.hpp"

namespace target_encoder {

template <std::floating_point T>
struct TargetStatistics {
    T smoothing;
    std::uint64_t min_samples_leaf;
    std::optional<T> target_mean;
};

// Whose memory a fit reads its keys from. Keys of the caller's own, which
// another thread may write while the fit reads them, must never send a
// write out of bounds however they change: only the paths that read each
// key once, or check every bucket they index, read them where they lie.
enum class KeyMemory : std::uint8_t {
    fit_only,
    shared,
};

template <std::floating_point T>
T exponential(T x) {
    if constexpr (std::same_as<T, float>) {
        return ::expf(x);
    } else {
        return ::exp(x);
    }
}

// The weight of a category's own target mean in its blend: a logistic
// function of the category's row count.
template <std::floating_point T>
T blend_weight(std::size_t rows, const TargetStatistics<T>& statistics) {
    const T excess = static_cast<T>(rows) - static_cast<T>(statistics.min_samples_leaf);
    const T exponent = (-excess) / statistics.smoothing;
    return T{1} / (exponential(exponent) + T{1});
}

// The mean of a category of `rows` rows (at least one) whose targets sum to
// `category_sum`, blended with the target mean, weighted by
// `weight_of(rows)`, the blend weight of the row count. Every step is
// rounded at the width of T, in this order, so results are reproducible bit
// for bit.
template <std::floating_point T, class WeightOf>
T blend_category_sum(std::size_t rows, T category_sum, const TargetStatistics<T>& statistics, WeightOf&& weight_of) {
    if (!statistics.target_mean) {
        abort_call(statistics_missing_message);
    }
    const T target_mean = *statistics.target_mean;
    if (rows == 1) return target_mean;
    const T category_mean = category_sum / static_cast<T>(rows);
    const T weight = weight_of(rows);
    return (weight * category_mean) + (target_mean * (T{1} - weight));
}

template <std::floating_point T>
T blend_category_sum(std::size_t rows, T category_sum, const TargetStatistics<T>& statistics) {
    return blend_category_sum(rows, category_sum, statistics,
                              [&](std::size_t count) { return blend_weight(count, statistics); });
}

// The blend of a category's targets, summed in the fixed order.
template <std::floating_point T, class WeightOf>
T blend_encoding(std::span<const T> category_targets, const TargetStatistics<T>& statistics, WeightOf&& weight_of) {
    // A category of one row is encoded by the target mean alone, so its sum
    // is not worth a call: short columns are mostly such categories.
    const T category_sum = category_targets.size() == 1 ? category_targets[0] : fixed_order_sum(category_targets);
    return blend_category_sum(category_targets.size(), category_sum, statistics, weight_of);
}

template <std::floating_point T>
T blend_encoding(std::span<const T> category_targets, const TargetStatistics<T>& statistics) {
    return blend_category_sum(category_targets.size(), fixed_order_sum(category_targets), statistics);
}

// The blend weights of small row counts, each computed the first time it is
// asked for: categories of a few rows are the rule in wide matrices and in
// columns of many categories, where one `exp` per category would cost more
// than the rest of the fit. Cheap to make, so each task keeps its own.
template <std::floating_point T>
class BlendWeights {
public:
    explicit BlendWeights(const TargetStatistics<T>& statistics) noexcept : statistics_(statistics) {}

    T operator()(std::size_t rows) {
        if (rows >= kept_counts) return blend_weight(rows, statistics_);
        if (!known_[rows]) {
            weights_[rows] = blend_weight(rows, statistics_);
            known_[rows] = true;
        }
        return weights_[rows];
    }

private:
    static constexpr std::size_t kept_counts = 1024;

    const TargetStatistics<T>& statistics_;
    std::bitset<kept_counts> known_;
    std::array<T, kept_counts> weights_;
};

// The encoding of every nonempty run of targets; empty runs (code buckets
// no row fell into) are left unset.
template <std::floating_point T>
Block<T> encode_runs(WorkerPool& pool, const CategoryRuns<T>& runs, const TargetStatistics<T>& statistics) {
    const std::size_t run_count = runs.run_count();
    auto encodings = uninitialized_block<T>(run_count);
    for_each_run_piece(pool, runs, [&](IndexRange piece) {
        BlendWeights<T> weights(statistics);
        for (std::size_t run = piece.first; run < piece.end; ++run) {
            const std::span<const T> targets = runs.values_of(run);
            if (!targets.empty()) encodings[run] = blend_encoding(targets, statistics, weights);
        }
    });
    return encodings;
}

// Whether a column of `row_count` rows whose keys lie in `range` is fitted
// by summing each row's target into its bucket as the rows come, in one
// pass with nothing scattered, rather than by grouping the rows first. The
// pass cannot be shared among threads and stay exact, so it is taken when
// the sums stay in a core's cache and are no more than the rows.
template <std::floating_point T>
bool streams_code_sums(const CodeRange& range, std::size_t row_count) noexcept {
    constexpr std::size_t cached_bytes = std::size_t{1} << 20;
    return range.bucket_count() <= std::min(row_count, cached_bytes / sizeof(StreamingSum<T>));
}

// The targets of each bucket of `range` summed in row order, for the first
// `row_count` rows; nothing when a key between the bounds is not a whole number.
template <std::floating_point T>
std::optional<std::vector<StreamingSum<T>>> code_sums(StridedVector<const T> column, StridedVector<const T> target,
                                                      std::size_t row_count, const CodeRange& range) {
    std::vector<StreamingSum<T>> sums(range.bucket_count());
    bool misfit_seen = false;
    // A key outside the range, which only a key written since the range was
    // found can be, is held just beyond it, so that it converts to a bucket
    // safely; it is a misfit, and is summed in the NaN bucket, not past the end.
    const T below = range.key_of<T>(0) - T(1);
    const T above = range.key_of<T>(range.span);
    for (std::size_t row = 0; row < row_count; ++row) {
        const T key = column[row];
        const std::size_t bucket = bucket_of(std::clamp(key, below, above), range);
        misfit_seen |= !fits_bucket(key, bucket, range) || (bucket >= range.span && !std::isnan(key));
        sums[std::min(bucket, range.span)].add(target[row]);
    }
    if (misfit_seen) return std::nullopt;
    return sums;
}

// The fitted table of one column: category key to encoding. A short column
// of a few categories keeps them inside the encoder, which is one cache line
// for 64-bit floats. Otherwise whole-number
// keys in a range not much wider than their number sit in a table indexed by
// the key, and every other key (NaN, fractions, sparse numbers) in a hash map.
template <std::floating_point T>
class ColumnTargetEncoder {
public:
    ColumnTargetEncoder() = default;
    ColumnTargetEncoder(ColumnTargetEncoder&& other) noexcept : few_(std::exchange(other.few_, {})) {}
    ColumnTargetEncoder& operator=(ColumnTargetEncoder&& other) noexcept {
        if (this != &other) {
            delete tables();
            few_ = std::exchange(other.few_, {});
        }
        return *this;
    }
    ColumnTargetEncoder(const ColumnTargetEncoder&) = delete;
    ColumnTargetEncoder& operator=(const ColumnTargetEncoder&) = delete;
    ~ColumnTargetEncoder() { delete tables(); }

    // Pairs row i's key with target value i for as many rows as both have,
    // groups the pairs by category keeping row order within each category,
    // and stores one encoding per category.
    static ColumnTargetEncoder fit(WorkerPool& pool, StridedVector<const T> column, StridedVector<const T> target,
                                   const TargetStatistics<T>& statistics) {
        BlendWeights<T> weights(statistics);
        return fit(pool, column, target, statistics, weights);
    }

    // The same, taking the blend weights of short categories from `weights`,
    // which a caller fitting many columns keeps from one column to the next.
    static ColumnTargetEncoder fit(WorkerPool& pool, StridedVector<const T> column, StridedVector<const T> target,
                                   const TargetStatistics<T>& statistics, BlendWeights<T>& weights,
                                   KeyMemory key_memory = KeyMemory::fit_only) {
        // The one encoder returned is filled where the caller keeps it: a
        // wide matrix fits a great many short columns, and copying a table
        // just written stalls on the stores that wrote it.
        ColumnTargetEncoder encoder;
        const std::size_t pair_count = std::min(column.size, target.size);
        if (pair_count == 0) return encoder;
        const auto encode = [&](std::span<const T> targets) { return blend_encoding(targets, statistics, weights); };
        if (pair_count > FewCategories<T>::max_rows ||
            !FewCategories<T>::fit(column, target, pair_count, encode, encoder.few_)) {
            encoder.few_ = FewCategories<T>::holding(
                tables_of(pool, column, target, pair_count, statistics, weights, key_memory).release());
        }
        return encoder;
    }

    // The encoding of the key's category, or null when the column never saw it.
    const T* encode(OrderedFloat<T> key) const noexcept {
        if (const Tables* tables = this->tables()) {
            return Tables::encode(tables->codes.lookup(), tables->encodings.lookup(), key.value);
        }
        return few_.find(key.value);
    }

    // Writes the encodings of keys [first, end) to the same rows of
    // `encoded`, which may be `keys` itself, in order; false at the first key
    // the column never saw, with the rows before it written.
    bool encode_rows(StridedVector<const T> keys, StridedVector<T> encoded, std::size_t first,
                     std::size_t end) const noexcept {
        const Tables* tables = this->tables();
        if (tables == nullptr) {
            return encode_each(keys, encoded, first, end, [&](T key) { return few_.find(key); });
        }
        const typename CodeTable<T>::Lookup codes = tables->codes.lookup();
        const typename EncodingMap::Lookup others = tables->encodings.lookup();
        if (codes.empty()) return encode_hashed(keys, encoded, first, end, others);
        return encode_each(keys, encoded, first, end, [&](T key) { return Tables::encode(codes, others, key); });
    }

    // The encoding of the key's category in a column whose categories are
    // inline, or null when the column never saw it.
    const T* find_inline(T key) const noexcept { return few_.find(key); }

    std::size_t category_count() const noexcept {
        const Tables* tables = this->tables();
        return tables != nullptr ? tables->category_count : few_.size();
    }

    // Whether the categories sit inside the encoder rather than in tables of their own.
    bool holds_categories_inline() const noexcept { return tables() == nullptr; }

private:
    // Writes `find(key)` of keys [first, end) to `encoded`; false at the
    // first null.
    template <class Find>
    static bool encode_each(StridedVector<const T> keys, StridedVector<T> encoded, std::size_t first, std::size_t end,
                            Find&& find) noexcept {
        for (std::size_t row = first; row < end; ++row) {
            const T* encoding = find(keys[row]);
            if (encoding == nullptr) return false;
            encoded[row] = *encoding;
        }
        return true;
    }

    using EncodingMap = CategoryMap<T, T, MixKeyHash>;

    // encode_each with `encodings.find`, hashing a batch of keys before
    // looking them up: the hashes are independent work that the processor
    // overlaps, where each key's probes would otherwise wait on its hash.
    static bool encode_hashed(StridedVector<const T> keys, StridedVector<T> encoded, std::size_t first, std::size_t end,
                              const typename EncodingMap::Lookup& encodings) noexcept {
        constexpr std::size_t batch_rows = 32;
        std::array<std::uint64_t, batch_rows> hashes;
        for (std::size_t batch = first; batch < end; batch += batch_rows) {
            const std::size_t batch_end = std::min(end, batch + batch_rows);
            for (std::size_t row = batch; row < batch_end; ++row) {
                hashes[row - batch] = MixKeyHash{}(OrderedFloat<T>{keys[row]});
            }
            for (std::size_t row = batch; row < batch_end; ++row) {
                const T* encoding = encodings.find(OrderedFloat<T>{keys[row]}, hashes[row - batch]);
                if (encoding == nullptr) return false;
                encoded[row] = *encoding;
            }
        }
        return true;
    }

    // Where the categories of a column that is not short or has many of them go.
    struct Tables {
        std::size_t category_count = 0;
        CodeTable<T> codes;
        // Looked up once per cell at transform: the cheaper of the hashes.
        EncodingMap encodings;

        // Whole numbers inside the code range are in the code table when it
        // is not empty, and never in the map.
        static const T* encode(const typename CodeTable<T>::Lookup& codes, const typename EncodingMap::Lookup& others,
                               T key) noexcept {
            if (const T* encoding = codes.find(key)) return encoding;
            return others.find(OrderedFloat<T>{key});
        }
    };

    // The tables of the first `pair_count` rows of a column that is not
    // short or has many categories. Finding the range and summing as the
    // rows come read each key once; grouping reads keys more than once and
    // places rows by them, so shared keys are grouped from a copy.
    static std::unique_ptr<Tables> tables_of(WorkerPool& pool, StridedVector<const T> column,
                                             StridedVector<const T> target, std::size_t pair_count,
                                             const TargetStatistics<T>& statistics, BlendWeights<T>& weights,
                                             KeyMemory key_memory) {
        const std::optional<CodeRange> range =
            first_keys_rule_out_codes(column, pair_count) ? std::nullopt : code_range(pool, column, pair_count);
        if (range && streams_code_sums<T>(*range, pair_count)) {
            if (const auto sums = code_sums(column, target, pair_count, *range)) {
                return code_sum_tables(*range, *sums, statistics, weights);
            }
        }
        if (!range || !counts_codes(*range, pair_count)) {
            if (const auto sums = key_sums(column, target, pair_count))
                return key_sum_tables(*sums, statistics, weights);
        }
        if (key_memory == KeyMemory::shared) {
            const CopiedKeys<T> copied = copied_keys(pool, column, pair_count);
            return grouped_tables(pool, copied.column(), target, pair_count, copied.range, statistics);
        }
        return grouped_tables(pool, column, target, pair_count, range, statistics);
    }

    // The tables of a column grouped by category, whose keys lie in `range`.
    static std::unique_ptr<Tables> grouped_tables(WorkerPool& pool, StridedVector<const T> column,
                                                  StridedVector<const T> target, std::size_t pair_count,
                                                  const std::optional<CodeRange>& range,
                                                  const TargetStatistics<T>& statistics) {
        const ColumnGrouping<T, T> grouping = group_rows(pool, column, target, pair_count, range);
        if (const auto* by_code = std::get_if<CodeRuns<T>>(&grouping.runs)) {
            return code_run_tables(*by_code, encode_runs(pool, by_code->runs, statistics));
        }
        const auto& by_key = std::get<KeyedRuns<T, T>>(grouping.runs);
        return keyed_tables(by_key.keys, encode_runs(pool, by_key.runs, statistics));
    }

    // The tables of a column whose categories are `keys`, each with its
    // encoding at the same index of `encodings`.
    static std::unique_ptr<Tables> keyed_tables(std::span<const OrderedFloat<T>> keys, const Block<T>& encodings) {
        auto tables = std::make_unique<Tables>();
        tables->category_count = keys.size();
        tables->encodings = EncodingMap(lookup_room(tables->category_count));
        for (std::size_t category = 0; category < tables->category_count; ++category) {
            tables->encodings.insert_or_assign(keys[category], encodings[category]);
        }
        return tables;
    }

    static std::unique_ptr<Tables> key_sum_tables(const KeySums<T>& summed, const TargetStatistics<T>& statistics,
                                                  BlendWeights<T>& weights) {
        auto encodings = uninitialized_block<T>(summed.sums.size());
        for (std::size_t category = 0; category < summed.sums.size(); ++category) {
            const StreamingSum<T>& sum = summed.sums[category];
            encodings[category] = blend_category_sum(sum.count(), sum.sum(), statistics, weights);
        }
        return keyed_tables(summed.keys, encodings);
    }

    static std::unique_ptr<Tables> code_run_tables(const CodeRuns<T>& grouped, const Block<T>& encodings) {
        const std::vector<std::size_t>& starts = grouped.runs.run_starts;
        return bucket_tables(grouped.range, encodings,
                             [&](std::size_t bucket) { return starts[bucket] != starts[bucket + 1]; });
    }

    static std::unique_ptr<Tables> code_sum_tables(const CodeRange& range, std::span<const StreamingSum<T>> sums,
                                                   const TargetStatistics<T>& statistics, BlendWeights<T>& weights) {
        auto encodings = uninitialized_block<T>(range.bucket_count());
        for (std::size_t bucket = 0; bucket < range.bucket_count(); ++bucket) {
            const StreamingSum<T>& sum = sums[bucket];
            if (sum.count() != 0) encodings[bucket] = blend_category_sum(sum.count(), sum.sum(), statistics, weights);
        }
        return bucket_tables(range, encodings, [&](std::size_t bucket) { return sums[bucket].count() != 0; });
    }

    // The tables of a column whose keys are the buckets of `range` that
    // `has_rows` tells, each with its encoding in `encodings`.
    template <class HasRows>
    static std::unique_ptr<Tables> bucket_tables(const CodeRange& range, const Block<T>& encodings,
                                                 HasRows&& has_rows) {
        // A table up to sixteen times wider than its categories holds at most
        // a few times what a hash map of them would, and is read without
        // hashing; the span is bounded by the rows, so it is never huge.
        constexpr std::size_t table_slack = 16;
        constexpr std::size_t small_table = 1 << 12;
        std::size_t whole_categories = 0;
        for (std::size_t bucket = 0; bucket < range.span; ++bucket) {
            if (has_rows(bucket)) ++whole_categories;
        }
        const bool indexed = range.span <= table_slack * whole_categories + small_table;
        const std::size_t nan_categories = has_rows(range.span) ? 1 : 0;
        auto tables = std::make_unique<Tables>();
        tables->category_count = whole_categories + nan_categories;
        tables->encodings = EncodingMap(indexed ? nan_categories : tables->category_count);
        if (indexed) tables->codes = CodeTable<T>(range);
        for (std::size_t bucket = 0; bucket < range.span; ++bucket) {
            if (!has_rows(bucket)) continue;
            if (indexed) {
                tables->codes.insert(bucket, encodings[bucket]);
            } else {
                tables->encodings.insert_or_assign(OrderedFloat<T>{range.key_of<T>(bucket)}, encodings[bucket]);
            }
        }
        if (nan_categories != 0) {
            tables->encodings.insert_or_assign(OrderedFloat<T>{std::numeric_limits<T>::quiet_NaN()},
                                               encodings[range.span]);
        }
        return tables;
    }

    // The tables of a column whose categories are not inline, which the
    // encoder owns, or null.
    Tables* tables() const noexcept { return static_cast<Tables*>(few_.held_address()); }

    FewCategories<T> few_;
};

}  // namespace target_encoder
