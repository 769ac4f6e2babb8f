#pragma once

#include <algorithm>
#include <array>
#include <cmath>
#include <concepts>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <memory>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "buffer.hpp"
#include "category_map.hpp"
#include "global_pool.hpp"
#include "ordered_float.hpp"
#include "strided.hpp"

namespace target_encoder {

// A column's rows grouped by category: every category's target values lie
// next to each other, in row order, which makes each category's mean the
// same whatever the grouping's scheduling.
template <std::floating_point T>
struct CategoryRuns {
    std::vector<OrderedFloat<T>> keys;
    std::vector<std::size_t> run_starts;  // one more than there are runs
    std::unique_ptr<T[]> targets;

    std::size_t run_count() const noexcept { return run_starts.size() - 1; }
    std::span<const T> targets_of(std::size_t run) const noexcept {
        return {targets.get() + run_starts[run], run_starts[run + 1] - run_starts[run]};
    }
};

// The bounds of a column's keys when they are whole numbers in
// [lowest, lowest + span) or NaN. Such a column (integer category codes, the
// common case) is grouped by indexing instead of hashing: bucket
// `key - lowest` for a whole number, bucket `span` for NaN.
struct CodeRange {
    std::int64_t lowest = 0;
    std::size_t span = 0;

    std::size_t bucket_count() const noexcept { return span + 1; }
};

// The key as a 64-bit integer when it is a whole number of magnitude at most
// 2^62 (so that differences of two of them fit in 64 unsigned bits); -0.0 is 0.
template <std::floating_point T>
std::optional<std::int64_t> whole_number(T key) noexcept {
    constexpr T limit = T(std::int64_t{1} << 62);
    if (!(key >= -limit && key <= limit)) return std::nullopt;
    const auto number = static_cast<std::int64_t>(key);
    if (static_cast<T>(number) != key) return std::nullopt;
    return number;
}

namespace detail {

// Rows per chunk below which grouping is not split over the pool.
inline constexpr std::size_t grouping_chunk_rows = 1 << 16;

// The categories of one chunk of rows, numbered in order of appearance.
template <std::floating_point T>
struct ChunkCategories {
    CategoryMap<T, std::uint32_t, MixKeyHash> number_of;
    std::vector<OrderedFloat<T>> keys;
    std::vector<std::size_t> counts;
    std::vector<std::size_t> next_slot;  // where the chunk's next value of each category goes
};

template <std::floating_point T>
void number_chunk(StridedVector<const T> column, std::size_t first, std::size_t end, std::uint32_t* category_of_row,
                  ChunkCategories<T>& chunk) {
    for (std::size_t row = first; row < end; ++row) {
        const OrderedFloat<T> key{column[row]};
        const auto next_number = static_cast<std::uint32_t>(chunk.keys.size());
        const auto [number, inserted] = chunk.number_of.try_emplace(key, next_number);
        if (inserted) {
            chunk.keys.push_back(key);
            chunk.counts.push_back(0);
        }
        ++chunk.counts[*number];
        category_of_row[row] = *number;
    }
}

// Numbers the categories of all chunks together, in order of appearance,
// and tells each chunk where its values of each category start, so that
// chunk after chunk fills every run in row order.
template <std::floating_point T>
CategoryRuns<T> plan_runs(std::vector<ChunkCategories<T>>& chunks, std::size_t row_count) {
    CategoryRuns<T> runs;
    std::vector<std::vector<std::uint32_t>> global_number(chunks.size());
    std::vector<std::size_t> totals;
    if (chunks.size() == 1) {
        runs.keys = std::move(chunks[0].keys);
        totals = chunks[0].counts;
    } else {
        CategoryMap<T, std::uint32_t, MixKeyHash> number_of(chunks[0].keys.size());
        for (std::size_t chunk = 0; chunk < chunks.size(); ++chunk) {
            global_number[chunk].reserve(chunks[chunk].keys.size());
            for (std::size_t local = 0; local < chunks[chunk].keys.size(); ++local) {
                const OrderedFloat<T> key = chunks[chunk].keys[local];
                const auto [number, inserted] =
                    number_of.try_emplace(key, static_cast<std::uint32_t>(runs.keys.size()));
                if (inserted) {
                    runs.keys.push_back(key);
                    totals.push_back(0);
                }
                totals[*number] += chunks[chunk].counts[local];
                global_number[chunk].push_back(*number);
            }
        }
    }
    runs.run_starts.resize(totals.size() + 1);
    runs.run_starts[0] = 0;
    for (std::size_t category = 0; category < totals.size(); ++category) {
        runs.run_starts[category + 1] = runs.run_starts[category] + totals[category];
    }
    std::vector<std::size_t> cursor(runs.run_starts.begin(), runs.run_starts.end() - 1);
    for (std::size_t chunk = 0; chunk < chunks.size(); ++chunk) {
        ChunkCategories<T>& categories = chunks[chunk];
        categories.next_slot.resize(categories.counts.size());
        for (std::size_t local = 0; local < categories.counts.size(); ++local) {
            const std::size_t number = chunks.size() == 1 ? local : global_number[chunk][local];
            categories.next_slot[local] = cursor[number];
            cursor[number] += categories.counts[local];
        }
    }
    runs.targets = uninitialized_buffer<T>(row_count);
    return runs;
}

// Sorted (key, target) pairs turned into runs of equal keys.
template <std::floating_point T, class Pair>
CategoryRuns<T> runs_of_sorted(const Pair* pairs, std::size_t row_count) {
    CategoryRuns<T> runs;
    runs.targets = uninitialized_buffer<T>(row_count);
    for (std::size_t row = 0; row < row_count; ++row) {
        if (row == 0 || pairs[row].key != pairs[row - 1].key) {
            runs.keys.push_back(OrderedFloat<T>::from_sort_bits(pairs[row].key));
            runs.run_starts.push_back(row);
        }
        runs.targets[row] = pairs[row].target;
    }
    runs.run_starts.push_back(row_count);
    return runs;
}

inline std::size_t chunk_count_for(const WorkerPool& pool, std::size_t row_count) {
    return std::clamp<std::size_t>(row_count / grouping_chunk_rows, 1, 4 * pool.worker_count());
}

// Runs `work(chunk, first_row, end_row)` for every chunk, spread over the pool.
template <class Work>
void for_each_chunk(WorkerPool& pool, std::size_t chunk_count, std::size_t row_count, Work&& work) {
    const std::size_t chunk_rows = (row_count + chunk_count - 1) / chunk_count;
    pool.for_each_range(0, chunk_count, [&](std::size_t first, std::size_t end) {
        for (std::size_t chunk = first; chunk < end; ++chunk) {
            work(chunk, std::min(row_count, chunk * chunk_rows), std::min(row_count, (chunk + 1) * chunk_rows));
        }
    });
}

// Whether a column looks like it has about as many categories as rows,
// judged by its first rows. Either answer gives the same runs; it only
// picks the faster way to get them.
template <std::floating_point T>
bool looks_mostly_distinct(StridedVector<const T> column, std::size_t row_count) {
    constexpr std::size_t sample_rows = 1024;
    const std::size_t sampled = std::min(row_count, sample_rows);
    CategoryMap<T, bool, MixKeyHash> seen(sampled);
    for (std::size_t row = 0; row < sampled; ++row) seen.try_emplace(OrderedFloat<T>{column[row]}, true);
    return row_count > sample_rows && seen.size() * 10 > sampled * 9;
}

// The smallest and largest non-NaN keys of rows [first, end). This reads
// every key of a column before anything else does, so it keeps to a few
// independent comparisons per key; NaNs compare false and change nothing.
template <std::floating_point T>
struct KeyBounds {
    T lowest = std::numeric_limits<T>::infinity();
    T highest = -std::numeric_limits<T>::infinity();

    void widen(StridedVector<const T> column, std::size_t first, std::size_t end) noexcept {
        constexpr std::size_t lanes = 4;
        T low[lanes] = {lowest, lowest, lowest, lowest};
        T high[lanes] = {highest, highest, highest, highest};
        std::size_t row = first;
        for (; end - row >= lanes; row += lanes) {
            for (std::size_t lane = 0; lane < lanes; ++lane) {
                const T key = column[row + lane];
                low[lane] = key < low[lane] ? key : low[lane];
                high[lane] = high[lane] < key ? key : high[lane];
            }
        }
        for (std::size_t lane = 0; row < end; ++row, ++lane) {
            const T key = column[row];
            low[lane] = key < low[lane] ? key : low[lane];
            high[lane] = high[lane] < key ? key : high[lane];
        }
        for (std::size_t lane = 0; lane < lanes; ++lane) {
            lowest = std::min(lowest, low[lane]);
            highest = std::max(highest, high[lane]);
        }
    }
};

// The bucket of a key that is NaN or lies between the range's bounds.
// Branch-free: the grouping calls it for every row, twice.
template <std::floating_point T>
std::size_t bucket_of(T key, const CodeRange& range) noexcept {
    const bool nan = std::isnan(key);
    // Converting a NaN would be undefined; zero stands in and is not used.
    const auto number = static_cast<std::int64_t>(nan ? T(0) : key);
    return nan ? range.span : static_cast<std::size_t>(number - range.lowest);
}

// Which rows and which buckets one task of a counting sort takes on.
struct CodeTask {
    std::size_t first_row;
    std::size_t end_row;
    std::size_t first_bucket;
    std::size_t end_bucket;

    // Where a row of the given bucket is counted or placed: its own slot
    // when the bucket is the task's, else `elsewhere`, a scratch slot. The
    // choice is a select, not a branch, since buckets come in any order.
    std::size_t& slot(std::vector<std::size_t>& slots, std::size_t bucket, std::size_t& elsewhere) const noexcept {
        return bucket - first_bucket < end_bucket - first_bucket ? slots[bucket] : elsewhere;
    }
};

// Counts the task's rows of the task's buckets; false, with counts that
// mean nothing, when one of its rows' keys between the bounds is not a whole
// number. Branch-free like `bucket_of`, so a fraction is noticed at the end.
template <std::floating_point T>
bool count_codes(StridedVector<const T> column, const CodeRange& range, const CodeTask& task,
                 std::vector<std::size_t>& counts) {
    bool fraction_seen = false;
    std::size_t elsewhere = 0;
    for (std::size_t row = task.first_row; row < task.end_row; ++row) {
        const T key = column[row];
        const std::size_t bucket = bucket_of(key, range);
        fraction_seen |=
            bucket != range.span && static_cast<T>(static_cast<std::int64_t>(bucket) + range.lowest) != key;
        ++task.slot(counts, bucket, elsewhere);
    }
    return !fraction_seen;
}

// Places the target values of the task's rows of the task's buckets at the
// bucket's next slot.
template <std::floating_point T>
void place_codes(StridedVector<const T> column, StridedVector<const T> target, const CodeRange& range,
                 const CodeTask& task, std::vector<std::size_t>& next_slot, T* targets) {
    std::size_t elsewhere = 0;
    T discarded;
    for (std::size_t row = task.first_row; row < task.end_row; ++row) {
        const std::size_t bucket = bucket_of(column[row], range);
        std::size_t& slot = task.slot(next_slot, bucket, elsewhere);
        T& place = &slot == &elsewhere ? discarded : targets[slot];
        place = target[row];
        ++slot;
    }
}

}  // namespace detail

// The range of the first `row_count` keys' whole-number bounds, NaNs aside,
// when there are no more buckets than rows (or than 2^16): the per-chunk
// bucket counts must stay about as small as the column itself. Whether the
// keys between the bounds are whole numbers too is for the grouping to find.
template <std::floating_point T>
std::optional<CodeRange> code_range(WorkerPool& pool, StridedVector<const T> column, std::size_t row_count) {
    const std::size_t chunk_count = detail::chunk_count_for(pool, row_count);
    std::vector<detail::KeyBounds<T>> chunks(chunk_count);
    detail::for_each_chunk(pool, chunk_count, row_count, [&](std::size_t chunk, std::size_t first, std::size_t end) {
        chunks[chunk].widen(column, first, end);
    });
    detail::KeyBounds<T> all;
    for (const detail::KeyBounds<T>& bounds : chunks) {
        all.lowest = std::min(all.lowest, bounds.lowest);
        all.highest = std::max(all.highest, bounds.highest);
    }
    CodeRange range;
    if (all.lowest <= all.highest) {
        const std::optional<std::int64_t> lowest = whole_number(all.lowest);
        const std::optional<std::int64_t> highest = whole_number(all.highest);
        if (!lowest || !highest) return std::nullopt;
        range.lowest = *lowest;
        // At most 2^63 apart: the difference fits unsigned, not signed.
        range.span =
            static_cast<std::size_t>(static_cast<std::uint64_t>(*highest) - static_cast<std::uint64_t>(*lowest)) + 1;
    }
    constexpr std::size_t small_span = 1 << 16;
    if (range.span > std::max(row_count, small_span)) return std::nullopt;
    return range;
}

// Groups the first `row_count` rows into one run per bucket of `range`, with
// each bucket's target values in row order: a counting sort on the pool.
// Long columns with few buckets are split into chunks of rows, each counted
// apart; columns with buckets about as many as rows into ranges of buckets,
// each task reading every row but counting and placing only its own.
// Nothing when a key between the bounds is not a whole number.
template <std::floating_point T>
std::optional<CategoryRuns<T>> group_by_code(WorkerPool& pool, StridedVector<const T> column,
                                             StridedVector<const T> target, std::size_t row_count,
                                             const CodeRange& range) {
    const std::size_t bucket_count = range.bucket_count();
    const std::size_t chunk_count =
        std::min(detail::chunk_count_for(pool, row_count), std::max<std::size_t>(1, row_count / (2 * bucket_count)));
    const bool by_buckets = chunk_count == 1 && row_count >= 2 * detail::grouping_chunk_rows;
    std::vector<detail::CodeTask> tasks;
    if (by_buckets) {
        const std::size_t part_count = pool.worker_count();
        const std::size_t part_buckets = (bucket_count + part_count - 1) / part_count;
        for (std::size_t part = 0; part < part_count; ++part) {
            const std::size_t first_bucket = std::min(bucket_count, part * part_buckets);
            tasks.push_back({0, row_count, first_bucket, std::min(bucket_count, first_bucket + part_buckets)});
        }
    } else {
        const std::size_t chunk_rows = (row_count + chunk_count - 1) / chunk_count;
        for (std::size_t chunk = 0; chunk < chunk_count; ++chunk) {
            tasks.push_back({std::min(row_count, chunk * chunk_rows), std::min(row_count, (chunk + 1) * chunk_rows), 0,
                             bucket_count});
        }
    }
    // Tasks of chunks of rows count into their own slots, tasks of ranges
    // of buckets into shared ones, each into its own part.
    std::vector<std::vector<std::size_t>> next_slot(by_buckets ? 1 : chunk_count,
                                                    std::vector<std::size_t>(bucket_count, 0));
    const auto slots_of = [&](std::size_t task) -> std::vector<std::size_t>& {
        return next_slot[by_buckets ? 0 : task];
    };
    std::vector<std::uint8_t> whole(tasks.size());
    pool.for_each_range(0, tasks.size(), [&](std::size_t first, std::size_t end) {
        for (std::size_t task = first; task < end; ++task) {
            whole[task] = detail::count_codes(column, range, tasks[task], slots_of(task));
        }
    });
    if (std::ranges::count(whole, 0) != 0) return std::nullopt;
    CategoryRuns<T> runs;
    runs.run_starts.resize(bucket_count + 1);
    std::size_t position = 0;
    for (std::size_t bucket = 0; bucket < bucket_count; ++bucket) {
        runs.run_starts[bucket] = position;
        for (std::vector<std::size_t>& counts : next_slot) position += std::exchange(counts[bucket], position);
    }
    runs.run_starts[bucket_count] = position;
    runs.targets = uninitialized_buffer<T>(row_count);
    pool.for_each_range(0, tasks.size(), [&](std::size_t first, std::size_t end) {
        for (std::size_t task = first; task < end; ++task) {
            detail::place_codes(column, target, range, tasks[task], slots_of(task), runs.targets.get());
        }
    });
    return runs;
}

// Groups the first `row_count` rows by category with a stable least
// significant digit radix sort of (key, target) pairs, in chunks of rows on
// the pool; passes over digits that every key shares are skipped. Cheaper
// than hashing when nearly every key is distinct.
template <std::floating_point T>
CategoryRuns<T> sort_by_category(WorkerPool& pool, StridedVector<const T> column, StridedVector<const T> target,
                                 std::size_t row_count) {
    using Bits = typename OrderedFloat<T>::Bits;
    struct Pair {
        Bits key;
        T target;
    };
    constexpr std::size_t digit_count = sizeof(Bits);
    using Histogram = std::array<std::size_t, 256>;
    const auto digit_of = [](Bits key, std::size_t digit) {
        return static_cast<std::size_t>((key >> (8 * digit)) & 0xff);
    };

    auto pairs = uninitialized_buffer<Pair>(row_count);
    auto spare = uninitialized_buffer<Pair>(row_count);
    const std::size_t chunk_count = detail::chunk_count_for(pool, row_count);
    std::vector<std::array<Histogram, digit_count>> counts(chunk_count);
    detail::for_each_chunk(pool, chunk_count, row_count, [&](std::size_t chunk, std::size_t first, std::size_t end) {
        auto& chunk_counts = counts[chunk];
        for (auto& histogram : chunk_counts) histogram.fill(0);
        for (std::size_t row = first; row < end; ++row) {
            const Bits key = OrderedFloat<T>{column[row]}.sort_bits();
            pairs[row] = Pair{key, target[row]};
            for (std::size_t digit = 0; digit < digit_count; ++digit) ++chunk_counts[digit][digit_of(key, digit)];
        }
    });
    std::array<Histogram, digit_count> totals{};
    for (const auto& chunk_counts : counts) {
        for (std::size_t digit = 0; digit < digit_count; ++digit) {
            for (std::size_t bucket = 0; bucket < 256; ++bucket) totals[digit][bucket] += chunk_counts[digit][bucket];
        }
    }
    std::vector<Histogram> next_slot(chunk_count);
    for (std::size_t digit = 0; digit < digit_count; ++digit) {
        if (std::ranges::count(totals[digit], row_count) == 1) continue;  // every key has the same digit here
        // Each chunk's share of every bucket, in the chunks' current order.
        detail::for_each_chunk(pool, chunk_count, row_count,
                               [&](std::size_t chunk, std::size_t first, std::size_t end) {
                                   Histogram& histogram = next_slot[chunk];
                                   histogram.fill(0);
                                   for (std::size_t row = first; row < end; ++row)
                                       ++histogram[digit_of(pairs[row].key, digit)];
                               });
        std::size_t position = 0;
        for (std::size_t bucket = 0; bucket < 256; ++bucket) {
            for (Histogram& histogram : next_slot) position += std::exchange(histogram[bucket], position);
        }
        detail::for_each_chunk(pool, chunk_count, row_count,
                               [&](std::size_t chunk, std::size_t first, std::size_t end) {
                                   Histogram& slot = next_slot[chunk];
                                   for (std::size_t row = first; row < end; ++row)
                                       spare[slot[digit_of(pairs[row].key, digit)]++] = pairs[row];
                               });
        std::swap(pairs, spare);
    }
    spare.reset();
    return detail::runs_of_sorted<T>(pairs.get(), row_count);
}

// Groups the first `row_count` rows of the column by category, with each
// category's target values in row order: a hash grouping followed by a
// counting-sort scatter, split into chunks of rows on the pool when long.
template <std::floating_point T>
CategoryRuns<T> group_by_category(WorkerPool& pool, StridedVector<const T> column, StridedVector<const T> target,
                                  std::size_t row_count) {
    const std::size_t chunk_count = detail::chunk_count_for(pool, row_count);
    // Numbers are per chunk, so 32 bits suffice as long as chunks stay below 2^32 rows.
    auto category_of_row = uninitialized_buffer<std::uint32_t>(row_count);
    std::vector<detail::ChunkCategories<T>> chunks(chunk_count);
    detail::for_each_chunk(pool, chunk_count, row_count, [&](std::size_t chunk, std::size_t first, std::size_t end) {
        detail::number_chunk(column, first, end, category_of_row.get(), chunks[chunk]);
    });
    CategoryRuns<T> runs = detail::plan_runs(chunks, row_count);
    detail::for_each_chunk(pool, chunk_count, row_count, [&](std::size_t chunk, std::size_t first, std::size_t end) {
        std::vector<std::size_t>& next_slot = chunks[chunk].next_slot;
        for (std::size_t row = first; row < end; ++row) {
            runs.targets[next_slot[category_of_row[row]]++] = target[row];
        }
    });
    return runs;
}

// A column's categories with their target values in row order, by whichever
// grouping suits the column.
template <std::floating_point T>
CategoryRuns<T> category_runs(WorkerPool& pool, StridedVector<const T> column, StridedVector<const T> target,
                              std::size_t row_count) {
    return detail::looks_mostly_distinct(column, row_count) ? sort_by_category(pool, column, target, row_count)
                                                            : group_by_category(pool, column, target, row_count);
}

}  // namespace target_encoder
