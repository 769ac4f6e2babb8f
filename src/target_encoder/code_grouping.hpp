#pragma once

#include <algorithm>
#include <concepts>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "buffer.hpp"
#include "category_runs.hpp"
#include "code_range.hpp"
#include "global_pool.hpp"
#include "row_chunks.hpp"
#include "strided.hpp"

namespace target_encoder {

// Keys a counting sort takes: floats that are whole numbers or NaN, or
// integer codes with -1 for a missing value.
template <class K>
concept CodeKey = std::floating_point<K> || std::signed_integral<K>;

// Runs numbered by the buckets of a code range: run b holds the rows of key
// `range.lowest + b`, the last run the NaN rows; runs of keys no row has are
// empty.
template <class Value>
struct CodeRuns {
    CodeRange range;
    CategoryRuns<Value> runs;
};

// How a counting sort splits its work: into chunks of rows, each counted
// apart, and into ranges of buckets, each task reading all its chunk's rows
// but counting and placing only its own buckets' rows.
struct CountingPlan {
    std::size_t row_chunks = 1;
    std::size_t bucket_ranges = 1;
};

namespace detail {

// Which rows and which buckets one task of a counting sort takes on.
struct CodeTask {
    IndexRange rows;
    IndexRange buckets;

    // Where a row of the given bucket is counted or placed: its own slot
    // when the bucket is the task's, else `elsewhere`, a scratch slot. The
    // choice is a select, not a branch, since buckets come in any order.
    std::size_t& slot(std::vector<std::size_t>& slots, std::size_t bucket, std::size_t& elsewhere) const noexcept {
        return bucket - buckets.first < buckets.end - buckets.first ? slots[bucket] : elsewhere;
    }
};

// Counts the task's rows of the task's buckets; false, with counts that
// mean nothing, when one of its rows' keys does not fit its bucket (a float
// key between the bounds that is not a whole number, an integer code out of
// range). Branch-free like `bucket_of`, so a misfit is noticed at the end.
template <CodeKey K>
bool count_codes(StridedVector<const K> column, const CodeRange& range, const CodeTask& task,
                 std::vector<std::size_t>& counts) {
    bool misfit_seen = false;
    std::size_t elsewhere = 0;
    for (std::size_t row = task.rows.first; row < task.rows.end; ++row) {
        const K key = column[row];
        const std::size_t bucket = bucket_of(key, range);
        misfit_seen |= !fits_bucket(key, bucket, range);
        ++task.slot(counts, bucket, elsewhere);
    }
    return !misfit_seen;
}

// Places the payloads of the task's rows of the task's buckets at the
// bucket's next slot.
template <CodeKey K, RowPayload Payload>
void place_codes(StridedVector<const K> column, const Payload& payload, const CodeRange& range, const CodeTask& task,
                 std::vector<std::size_t>& next_slot, PayloadValue<Payload>* values) {
    std::size_t elsewhere = 0;
    PayloadValue<Payload> discarded;
    for (std::size_t row = task.rows.first; row < task.rows.end; ++row) {
        const std::size_t bucket = bucket_of(column[row], range);
        std::size_t& slot = task.slot(next_slot, bucket, elsewhere);
        PayloadValue<Payload>& place = &slot == &elsewhere ? discarded : values[slot];
        place = payload[row];
        ++slot;
    }
}

}  // namespace detail

// Groups the first `row_count` rows into one run per bucket of `range`, with
// each bucket's payloads in row order: a counting sort on the pool, split
// as `plan` says. Nothing when a key does not fit its bucket.
template <CodeKey K, RowPayload Payload>
std::optional<CodeRuns<PayloadValue<Payload>>> group_by_code(WorkerPool& pool, StridedVector<const K> column,
                                                             const Payload& payload, std::size_t row_count,
                                                             const CodeRange& range, const CountingPlan& plan) {
    const std::size_t bucket_count = range.bucket_count();
    std::vector<detail::CodeTask> tasks;
    for (std::size_t chunk = 0; chunk < plan.row_chunks; ++chunk) {
        for (std::size_t part = 0; part < plan.bucket_ranges; ++part) {
            tasks.push_back(
                {part_of(chunk, plan.row_chunks, row_count), part_of(part, plan.bucket_ranges, bucket_count)});
        }
    }
    // Each chunk of rows counts into its own slots; its ranges of buckets
    // share them, each using only its own part.
    std::vector<std::vector<std::size_t>> next_slot(plan.row_chunks, std::vector<std::size_t>(bucket_count, 0));
    const auto slots_of = [&](std::size_t task) -> std::vector<std::size_t>& {
        return next_slot[task / plan.bucket_ranges];
    };
    std::vector<std::uint8_t> whole(tasks.size());
    pool.for_each_range(0, tasks.size(), [&](std::size_t first, std::size_t end) {
        for (std::size_t task = first; task < end; ++task) {
            whole[task] = detail::count_codes(column, range, tasks[task], slots_of(task));
        }
    });
    if (std::ranges::count(whole, 0) != 0) return std::nullopt;
    CodeRuns<PayloadValue<Payload>> grouped{range, {}};
    grouped.runs.run_starts.resize(bucket_count + 1);
    counts_to_slots(std::span(next_slot), bucket_count, grouped.runs.run_starts.data());
    grouped.runs.values = uninitialized_block<PayloadValue<Payload>>(row_count);
    pool.for_each_range(0, tasks.size(), [&](std::size_t first, std::size_t end) {
        for (std::size_t task = first; task < end; ++task) {
            detail::place_codes(column, payload, range, tasks[task], slots_of(task), grouped.runs.values.get());
        }
    });
    return grouped;
}

}  // namespace target_encoder
