#pragma once

#include <concepts>
#include <cstddef>
#include <memory>
#include <span>
#include <type_traits>
#include <utility>
#include <vector>

#include "ordered_float.hpp"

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

// Runs of distinct keys, one nonempty run per key: run r holds the rows of
// category `keys[r]`.
template <std::floating_point T, class Value>
struct KeyedRuns {
    std::vector<OrderedFloat<T>> keys;
    CategoryRuns<Value> runs;
};

}  // namespace target_encoder
