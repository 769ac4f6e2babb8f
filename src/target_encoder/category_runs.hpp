#pragma once

#include <algorithm>
#include <concepts>
#include <cstddef>
#include <memory>
#include <span>
#include <type_traits>
#include <utility>
#include <vector>

#include "buffer.hpp"
#include "ordered_float.hpp"
#include "row_chunks.hpp"

namespace target_encoder {

// What the grouping carries alongside each row: anything indexed by row,
// such as the target column, or `RowIndices` for the rows themselves.
template <class Payload>
concept RowPayload = requires(const Payload& payload, std::size_t row) { payload[row]; };

template <RowPayload Payload>
using PayloadValue = std::remove_cvref_t<decltype(std::declval<const Payload&>()[std::size_t{}])>;

// Each row's own index as its payload: grouping with it gives every
// category's rows in row order.
struct RowIndices {
    std::size_t operator[](std::size_t row) const noexcept { return row; }
};

// A column's rows grouped into runs: run r holds the payloads of the rows of
// one category, in row order, which makes anything computed from a run the
// same whatever the grouping's scheduling. Which category a run is belongs
// to the grouping that made it.
template <class Value>
struct CategoryRuns {
    std::vector<std::size_t> run_starts;  // one more than there are runs
    Block<Value> values;

    std::size_t run_count() const noexcept { return run_starts.size() - 1; }
    std::size_t row_count() const noexcept { return run_starts.back(); }
    std::span<const Value> values_of(std::size_t run) const noexcept {
        return {values.get() + run_starts[run], run_starts[run + 1] - run_starts[run]};
    }
};

// Calls `work(runs_of_piece)` for pieces of consecutive runs, spread over the
// pool: many runs a piece when there are many, one a piece when a few long
// runs hold the rows, and a single piece, on the calling thread, when the
// work is small.
template <class Value, class Work>
void for_each_run_piece(WorkerPool& pool, const CategoryRuns<Value>& runs, Work&& work) {
    constexpr std::size_t max_piece_runs = 1 << 12;
    constexpr std::size_t min_piece_rows = 1 << 16;
    const std::size_t run_count = runs.run_count();
    const std::size_t piece_count = std::max((run_count + max_piece_runs - 1) / max_piece_runs,
                                             std::min(run_count, runs.row_count() / min_piece_rows));
    pool.for_each_range(0, piece_count, [&](std::size_t first_piece, std::size_t end_piece) {
        for (std::size_t piece = first_piece; piece < end_piece; ++piece) work(part_of(piece, piece_count, run_count));
    });
}

// Runs of distinct keys, one nonempty run per key: run r holds the rows of
// category `keys[r]`.
template <std::floating_point T, class Value>
struct KeyedRuns {
    std::vector<OrderedFloat<T>> keys;
    CategoryRuns<Value> runs;
};

}  // namespace target_encoder
