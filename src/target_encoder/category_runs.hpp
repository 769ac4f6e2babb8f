#pragma once

#include <algorithm>
#include <concepts>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include "category_map.hpp"
#include "ordered_float.hpp"
#include "strided.hpp"
#include "worker_pool.hpp"

namespace target_encoder {

// A column's rows grouped by category: every category's target values lie
// next to each other, in row order, which makes each category's mean the
// same whatever the grouping's scheduling.
template <std::floating_point T>
struct CategoryRuns {
    std::vector<OrderedFloat<T>> keys;
    std::vector<std::size_t> run_starts;  // one more than there are keys
    std::unique_ptr<T[]> targets;

    std::size_t category_count() const noexcept { return keys.size(); }
    std::span<const T> targets_of(std::size_t category) const noexcept {
        return {targets.get() + run_starts[category], run_starts[category + 1] - run_starts[category]};
    }
};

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
                const auto [number, inserted] = number_of.try_emplace(key, static_cast<std::uint32_t>(runs.keys.size()));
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
    runs.targets = std::make_unique_for_overwrite<T[]>(row_count);
    return runs;
}

}  // namespace detail

// Groups the first `row_count` rows of the column by category, with each
// category's target values in row order: a hash grouping followed by a
// counting-sort scatter, split into chunks of rows on the pool when long.
template <std::floating_point T>
CategoryRuns<T> group_by_category(WorkerPool& pool, StridedVector<const T> column, StridedVector<const T> target,
                                  std::size_t row_count) {
    const std::size_t chunk_count =
        std::clamp<std::size_t>(row_count / detail::grouping_chunk_rows, 1, 4 * pool.worker_count());
    const std::size_t chunk_rows = (row_count + chunk_count - 1) / chunk_count;
    const auto chunk_first = [&](std::size_t chunk) { return std::min(row_count, chunk * chunk_rows); };
    // Numbers are per chunk, so 32 bits suffice as long as chunks stay below 2^32 rows.
    auto category_of_row = std::make_unique_for_overwrite<std::uint32_t[]>(row_count);
    std::vector<detail::ChunkCategories<T>> chunks(chunk_count);
    const auto for_each_chunk = [&](auto&& work) {
        pool.for_each_range(0, chunk_count, [&](std::size_t first, std::size_t end) {
            for (std::size_t chunk = first; chunk < end; ++chunk) work(chunk);
        });
    };
    for_each_chunk([&](std::size_t chunk) {
        detail::number_chunk(column, chunk_first(chunk), chunk_first(chunk + 1), category_of_row.get(), chunks[chunk]);
    });
    CategoryRuns<T> runs = detail::plan_runs(chunks, row_count);
    for_each_chunk([&](std::size_t chunk) {
        std::vector<std::size_t>& next_slot = chunks[chunk].next_slot;
        for (std::size_t row = chunk_first(chunk); row < chunk_first(chunk + 1); ++row) {
            runs.targets[next_slot[category_of_row[row]]++] = target[row];
        }
    });
    return runs;
}

}  // namespace target_encoder
