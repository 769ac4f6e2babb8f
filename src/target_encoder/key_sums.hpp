#pragma once

#include <algorithm>
#include <array>
#include <concepts>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

#include "category_map.hpp"
#include "ordered_float.hpp"
#include "streaming_sum.hpp"
#include "strided.hpp"

namespace target_encoder {

// The categories of a column in order of first appearance, each with its
// targets summed in row order.
template <std::floating_point T>
struct KeySums {
    std::vector<OrderedFloat<T>> keys;
    std::vector<StreamingSum<T>> sums;
};

// The most categories whose sums `key_sums` keeps: with the map that numbers
// them, they stay in a core's cache, which is what makes one pass over the
// rows cheaper than grouping them.
template <std::floating_point T>
constexpr std::size_t max_summed_keys = ((std::size_t{1} << 19) / sizeof(StreamingSum<T>)) - 1;

// The targets of each category of the first `row_count` rows, summed as the
// rows come; nothing once more than `max_keys` categories turn up, so that
// a column of many categories costs no more than the rows before the one
// that exceeds them.
template <std::floating_point T>
std::optional<KeySums<T>> key_sums(StridedVector<const T> column, StridedVector<const T> target, std::size_t row_count,
                                   std::size_t max_keys = max_summed_keys<T>) {
    // Sized for one key past the limit, so that finding the column too
    // varied never grows the map.
    CategoryMap<T, std::uint32_t, MixKeyHash> number_of(std::min(row_count, max_keys) + 1);
    KeySums<T> summed;
    // Rows are numbered a block at a time before their targets are added:
    // apart, each loop keeps its own branches predictable and its loads in
    // flight.
    constexpr std::size_t block_rows = 1024;
    std::array<std::uint32_t, block_rows> numbers;
    // Most rows find their category: they read the map through a lookup
    // held in registers, which only a new category's insertion changes.
    auto lookup = number_of.lookup();
    for (std::size_t first = 0; first < row_count; first += block_rows) {
        const std::size_t end = std::min(row_count, first + block_rows);
        for (std::size_t row = first; row < end; ++row) {
            const OrderedFloat<T> key{column[row]};
            const std::uint64_t hash = MixKeyHash{}(key);
            const std::uint32_t* number = lookup.find(key, hash);
            if (number == nullptr) [[unlikely]] {
                if (summed.keys.size() == max_keys) return std::nullopt;
                number = number_of.try_emplace(key, static_cast<std::uint32_t>(summed.keys.size()), hash).first;
                summed.keys.push_back(key);
                summed.sums.emplace_back();
                lookup = number_of.lookup();
            }
            numbers[row - first] = *number;
        }
        for (std::size_t row = first; row < end; ++row) summed.sums[numbers[row - first]].add(target[row]);
    }
    return summed;
}

}  // namespace target_encoder
