#pragma once

#include <concepts>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <utility>
#include <vector>

#include "buffer.hpp"
#include "category_map.hpp"
#include "category_runs.hpp"
#include "global_pool.hpp"
#include "ordered_float.hpp"
#include "row_chunks.hpp"
#include "strided.hpp"

namespace target_encoder {

namespace detail {

// The categories of one chunk of rows, numbered in order of appearance.
template <std::floating_point T, std::unsigned_integral Number>
struct ChunkCategories {
    CategoryMap<T, Number, MixKeyHash> number_of;
    std::vector<OrderedFloat<T>> keys;
    std::vector<std::size_t> counts;
    std::vector<std::size_t> next_slot;  // where the chunk's next value of each category goes
};

template <std::floating_point T, std::unsigned_integral Number>
void number_chunk(StridedVector<const T> column, std::size_t first, std::size_t end, Number* category_of_row,
                  ChunkCategories<T, Number>& chunk) {
    for (std::size_t row = first; row < end; ++row) {
        const OrderedFloat<T> key{column[row]};
        const auto next_number = static_cast<Number>(chunk.keys.size());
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
template <std::floating_point T, class Value, std::unsigned_integral Number>
KeyedRuns<T, Value> plan_runs(std::vector<ChunkCategories<T, Number>>& chunks, std::size_t row_count) {
    KeyedRuns<T, Value> grouped;
    std::vector<std::vector<Number>> global_number(chunks.size());
    std::vector<std::size_t> totals;
    if (chunks.size() == 1) {
        grouped.keys = std::move(chunks[0].keys);
        totals = chunks[0].counts;
    } else {
        CategoryMap<T, Number, MixKeyHash> number_of(chunks[0].keys.size());
        for (std::size_t chunk = 0; chunk < chunks.size(); ++chunk) {
            global_number[chunk].reserve(chunks[chunk].keys.size());
            for (std::size_t local = 0; local < chunks[chunk].keys.size(); ++local) {
                const OrderedFloat<T> key = chunks[chunk].keys[local];
                const auto [number, inserted] = number_of.try_emplace(key, static_cast<Number>(grouped.keys.size()));
                if (inserted) {
                    grouped.keys.push_back(key);
                    totals.push_back(0);
                }
                totals[*number] += chunks[chunk].counts[local];
                global_number[chunk].push_back(*number);
            }
        }
    }
    std::vector<std::size_t>& run_starts = grouped.runs.run_starts;
    run_starts.resize(totals.size() + 1);
    run_starts[0] = 0;
    for (std::size_t category = 0; category < totals.size(); ++category) {
        run_starts[category + 1] = run_starts[category] + totals[category];
    }
    std::vector<std::size_t> cursor(run_starts.begin(), run_starts.end() - 1);
    for (std::size_t chunk = 0; chunk < chunks.size(); ++chunk) {
        ChunkCategories<T, Number>& categories = chunks[chunk];
        categories.next_slot.resize(categories.counts.size());
        for (std::size_t local = 0; local < categories.counts.size(); ++local) {
            const std::size_t number = chunks.size() == 1 ? local : global_number[chunk][local];
            categories.next_slot[local] = cursor[number];
            cursor[number] += categories.counts[local];
        }
    }
    grouped.runs.values = uninitialized_block<Value>(row_count);
    return grouped;
}

// Hash grouping with categories numbered in `Number`, which must hold one
// number per row.
template <std::unsigned_integral Number, std::floating_point T, RowPayload Payload>
KeyedRuns<T, PayloadValue<Payload>> group_by_hash_numbered(WorkerPool& pool, StridedVector<const T> column,
                                                           const Payload& payload, std::size_t row_count) {
    const std::size_t chunk_count = chunk_count_for(pool, row_count);
    auto category_of_row = uninitialized_block<Number>(row_count);
    std::vector<ChunkCategories<T, Number>> chunks(chunk_count);
    for_each_chunk(pool, chunk_count, row_count, [&](std::size_t chunk, std::size_t first, std::size_t end) {
        number_chunk(column, first, end, category_of_row.get(), chunks[chunk]);
    });
    KeyedRuns<T, PayloadValue<Payload>> grouped = plan_runs<T, PayloadValue<Payload>>(chunks, row_count);
    for_each_chunk(pool, chunk_count, row_count, [&](std::size_t chunk, std::size_t first, std::size_t end) {
        std::vector<std::size_t>& next_slot = chunks[chunk].next_slot;
        for (std::size_t row = first; row < end; ++row) {
            grouped.runs.values[next_slot[category_of_row[row]]++] = payload[row];
        }
    });
    return grouped;
}

}  // namespace detail

// Groups the first `row_count` rows of the column by category, with each
// category's payloads in row order: a hash grouping followed by a
// counting-sort scatter, split into chunks of rows on the pool when long.
// Runs come in order of first appearance. Categories are numbered in
// `Narrow` when it has a number for every row, so that no count of
// distinct keys can wrap it, and in std::size_t otherwise.
template <std::unsigned_integral Narrow = std::uint32_t, std::floating_point T, RowPayload Payload>
KeyedRuns<T, PayloadValue<Payload>> group_by_hash(WorkerPool& pool, StridedVector<const T> column,
                                                  const Payload& payload, std::size_t row_count) {
    if (row_count == 0 || std::cmp_less_equal(row_count - 1, std::numeric_limits<Narrow>::max())) {
        return detail::group_by_hash_numbered<Narrow>(pool, column, payload, row_count);
    }
    return detail::group_by_hash_numbered<std::size_t>(pool, column, payload, row_count);
}

}  // namespace target_encoder
