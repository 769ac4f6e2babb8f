#pragma once

#include <algorithm>
#include <cmath>
#include <concepts>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <utility>
#include <variant>

#include "category_map.hpp"
#include "category_runs.hpp"
#include "code_grouping.hpp"
#include "code_range.hpp"
#include "global_pool.hpp"
#include "hash_grouping.hpp"
#include "ordered_float.hpp"
#include "radix_grouping.hpp"
#include "row_chunks.hpp"
#include "strided.hpp"

namespace target_encoder {

enum class GroupingPath : std::uint8_t {
    counting_by_row_chunks,
    counting_by_bucket_ranges,
    radix_sort,
    hashing,
};

// A column's rows grouped by category, each category's payloads in row
// order, and the path that grouped them. Every path gives the same runs per
// category; they differ only in speed.
template <std::floating_point T, class Value>
struct ColumnGrouping {
    GroupingPath path;
    std::variant<CodeRuns<Value>, KeyedRuns<T, Value>> runs;
};

namespace detail {

// Whether a column has about as many categories as rows, judged by its
// first rows.
template <std::floating_point T>
bool looks_mostly_distinct(StridedVector<const T> column, std::size_t row_count) {
    constexpr std::size_t sample_rows = 1024;
    const std::size_t sampled = std::min(row_count, sample_rows);
    CategoryMap<T, bool, MixKeyHash> seen(sampled);
    for (std::size_t row = 0; row < sampled; ++row) seen.try_emplace(OrderedFloat<T>{column[row]}, true);
    return row_count > sample_rows && seen.size() * 10 > sampled * 9;
}

}  // namespace detail

// How a counting sort of `row_count` rows into the range's buckets splits
// its work, and the path that names it.
struct CountingChoice {
    GroupingPath path;
    CountingPlan plan;
};

// In as many chunks of rows as leave each chunk two rows per bucket, but
// when that is a single chunk of at least 2^17 rows, in one range of
// buckets per worker instead.
inline CountingChoice counting_choice(const WorkerPool& pool, std::size_t row_count, const CodeRange& range) {
    const std::size_t row_chunks =
        std::min(chunk_count_for(pool, row_count), std::max<std::size_t>(1, row_count / (2 * range.bucket_count())));
    if (row_chunks == 1 && row_count >= 2 * grouping_chunk_rows) {
        return {GroupingPath::counting_by_bucket_ranges, CountingPlan{1, pool.worker_count()}};
    }
    return {GroupingPath::counting_by_row_chunks, CountingPlan{row_chunks, 1}};
}

// The widest range of codes counted however few the rows.
inline constexpr std::size_t small_code_span = 1 << 16;

// Whether a column whose keys lie in `range` is grouped by counting its
// codes rather than by hashing or sorting its keys: when the range is no
// wider than the rows, or than `small_code_span`.
inline bool counts_codes(const CodeRange& range, std::size_t row_count) noexcept {
    return range.span <= std::max(row_count, small_code_span);
}

// Whether the first rows alone show that no path by code can take the
// column: a key among them that is neither a whole number nor NaN fails
// every such path, and keys spread wider than `counts_codes` takes for
// `row_count` rows (with room to spare for rounding) leave the range of all
// the keys, which is no narrower, of no use. A column of sparse IDs or
// fractions then need not be read once more to find its range.
template <std::floating_point T>
bool first_keys_rule_out_codes(StridedVector<const T> column, std::size_t row_count) noexcept {
    constexpr std::size_t sample_rows = 64;
    const std::size_t sampled = std::min(row_count, sample_rows);
    for (std::size_t row = 0; row < sampled; ++row) {
        if (!std::isnan(column[row]) && !whole_number(column[row])) return true;
    }
    detail::KeyBounds<T> bounds;
    bounds.widen(column, 0, sampled);
    if (!(bounds.lowest <= bounds.highest)) return false;
    const double limit = 2.0 * static_cast<double>(std::max(row_count, small_code_span));
    return static_cast<double>(bounds.highest) - static_cast<double>(bounds.lowest) > limit;
}

// Groups the first `row_count` rows of the column by category, carrying
// `payload[row]` for each row, by the path that suits the column:
// - keys that are all whole numbers (or NaN) for which `counts_codes` holds
//   are counted by code, split as `counting_choice` says;
// - otherwise, when more than nine in ten of the first 1,024 keys of a
//   longer column are distinct, by radix sort;
// - otherwise by hashing.
template <std::floating_point T, RowPayload Payload>
ColumnGrouping<T, PayloadValue<Payload>> group_rows(WorkerPool& pool, StridedVector<const T> column,
                                                    const Payload& payload, std::size_t row_count) {
    return group_rows(pool, column, payload, row_count, code_range(pool, column, row_count));
}

// The same, for a column whose `code_range` is already known.
template <std::floating_point T, RowPayload Payload>
ColumnGrouping<T, PayloadValue<Payload>> group_rows(WorkerPool& pool, StridedVector<const T> column,
                                                    const Payload& payload, std::size_t row_count,
                                                    const std::optional<CodeRange>& range) {
    if (range && counts_codes(*range, row_count)) {
        const CountingChoice counting = counting_choice(pool, row_count, *range);
        if (auto grouped = group_by_code(pool, column, payload, row_count, *range, counting.plan)) {
            return {counting.path, std::move(*grouped)};
        }
    }
    if (detail::looks_mostly_distinct(column, row_count)) {
        return {GroupingPath::radix_sort, sort_by_category(pool, column, payload, row_count)};
    }
    return {GroupingPath::hashing, group_by_hash(pool, column, payload, row_count)};
}

}  // namespace target_encoder
