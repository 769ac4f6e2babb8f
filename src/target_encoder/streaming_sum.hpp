#pragma once

#include <concepts>
#include <cstddef>
#include <span>

#include "mean.hpp"

namespace target_encoder {

// fixed_order_sum of values that arrive one at a time, without keeping
// them: the group of eight in progress is held back until it is whole, as
// the lanes take only whole groups and a partial group is added left to
// right at the end.
template <std::floating_point T>
class StreamingSum {
public:
    void add(T value) noexcept {
        const std::size_t slot = count_ % sum_lane_count;
        pending_[slot] = value;
        ++count_;
        if (slot == sum_lane_count - 1) {
            for (std::size_t lane = 0; lane < sum_lane_count; ++lane) lanes_[lane] += pending_[lane];
        }
    }

    std::size_t count() const noexcept { return count_; }

    // fixed_order_sum of every value added, in the order added.
    T sum() const noexcept {
        const std::span<const T> tail(pending_, count_ % sum_lane_count);
        return finished_sum<T>(lanes_, count_ >= sum_lane_count, tail);
    }

private:
    std::size_t count_ = 0;
    T lanes_[sum_lane_count] = {0, 0, 0, 0, 0, 0, 0, 0};
    T pending_[sum_lane_count] = {};
};

}  // namespace target_encoder
