#pragma once

#include <algorithm>
#include <array>
#include <concepts>
#include <cstddef>
#include <span>
#include <utility>
#include <vector>

#include "buffer.hpp"
#include "category_runs.hpp"
#include "global_pool.hpp"
#include "ordered_float.hpp"
#include "row_chunks.hpp"
#include "strided.hpp"

namespace target_encoder {

namespace detail {

// Sorted (key, payload) pairs turned into runs of equal keys.
template <std::floating_point T, class Value, class Pair>
KeyedRuns<T, Value> runs_of_sorted(const Pair* pairs, std::size_t row_count) {
    KeyedRuns<T, Value> grouped;
    grouped.runs.values = uninitialized_block<Value>(row_count);
    for (std::size_t row = 0; row < row_count; ++row) {
        if (row == 0 || pairs[row].key != pairs[row - 1].key) {
            grouped.keys.push_back(OrderedFloat<T>::from_sort_bits(pairs[row].key));
            grouped.runs.run_starts.push_back(row);
        }
        grouped.runs.values[row] = pairs[row].value;
    }
    grouped.runs.run_starts.push_back(row_count);
    return grouped;
}

}  // namespace detail

// Groups the first `row_count` rows by category with a stable least
// significant digit radix sort of (key, payload) pairs, in chunks of rows on
// the pool; passes over digits that every key shares are skipped. Cheaper
// than hashing when nearly every key is distinct. Runs come in key order.
template <std::floating_point T, RowPayload Payload>
KeyedRuns<T, PayloadValue<Payload>> sort_by_category(WorkerPool& pool, StridedVector<const T> column,
                                                     const Payload& payload, std::size_t row_count) {
    using Bits = typename OrderedFloat<T>::Bits;
    using Value = PayloadValue<Payload>;
    struct Pair {
        Bits key;
        Value value;
    };
    constexpr std::size_t digit_count = sizeof(Bits);
    using Histogram = std::array<std::size_t, 256>;
    const auto digit_of = [](Bits key, std::size_t digit) {
        return static_cast<std::size_t>((key >> (8 * digit)) & 0xff);
    };

    auto pairs = uninitialized_block<Pair>(row_count);
    auto spare = uninitialized_block<Pair>(row_count);
    const std::size_t chunk_count = chunk_count_for(pool, row_count);
    std::vector<std::array<Histogram, digit_count>> counts(chunk_count);
    for_each_chunk(pool, chunk_count, row_count, [&](std::size_t chunk, std::size_t first, std::size_t end) {
        auto& chunk_counts = counts[chunk];
        for (auto& histogram : chunk_counts) histogram.fill(0);
        for (std::size_t row = first; row < end; ++row) {
            const Bits key = OrderedFloat<T>{column[row]}.sort_bits();
            pairs[row] = Pair{key, payload[row]};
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
        for_each_chunk(pool, chunk_count, row_count, [&](std::size_t chunk, std::size_t first, std::size_t end) {
            Histogram& histogram = next_slot[chunk];
            histogram.fill(0);
            for (std::size_t row = first; row < end; ++row) ++histogram[digit_of(pairs[row].key, digit)];
        });
        counts_to_slots(std::span(next_slot), 256, nullptr);
        for_each_chunk(pool, chunk_count, row_count, [&](std::size_t chunk, std::size_t first, std::size_t end) {
            Histogram& slot = next_slot[chunk];
            for (std::size_t row = first; row < end; ++row) spare[slot[digit_of(pairs[row].key, digit)]++] = pairs[row];
        });
        std::swap(pairs, spare);
    }
    spare.reset();
    return detail::runs_of_sorted<T, Value>(pairs.get(), row_count);
}

}  // namespace target_encoder
