#pragma once

#include <concepts>
#include <cstddef>
#include <optional>
#include <span>

namespace target_encoder {

// Values summed in interleaved lanes before the lanes are combined.
inline constexpr std::size_t sum_lane_count = 8;

// The last step of a fixed-order sum: the lane partials of the whole groups
// of eight, when there is one, combined pairwise, then the values after the
// last whole group added left to right.
template <std::floating_point T>
T finished_sum(std::span<const T, sum_lane_count> lanes, bool has_whole_group, std::span<const T> tail) {
    T sum = 0;
    if (has_whole_group) {
        sum =
            (((T{0} + (lanes[0] + lanes[4])) + (lanes[1] + lanes[5])) + (lanes[2] + lanes[6])) + (lanes[3] + lanes[7]);
    }
    for (const T value : tail) sum += value;
    return sum;
}

// Sum at the width of T in a fixed order, so that the result never varies
// with the caller: from eight elements on, eight interleaved partial sums
// are kept, combined pairwise, and the remainder is added left to right.
template <std::floating_point T>
T fixed_order_sum(std::span<const T> values) {
    const std::size_t whole = values.size() / sum_lane_count * sum_lane_count;
    T partial[sum_lane_count] = {0, 0, 0, 0, 0, 0, 0, 0};
    for (std::size_t next = 0; next < whole; next += sum_lane_count) {
        for (std::size_t lane = 0; lane < sum_lane_count; ++lane) partial[lane] += values[next + lane];
    }
    return finished_sum<T>(partial, whole != 0, values.subspan(whole));
}

// Arithmetic mean at the width of T, absent for an empty sequence.
template <std::floating_point T>
std::optional<T> mean(std::span<const T> values) {
    if (values.empty()) return std::nullopt;
    return fixed_order_sum(values) / static_cast<T>(values.size());
}

}  // namespace target_encoder
