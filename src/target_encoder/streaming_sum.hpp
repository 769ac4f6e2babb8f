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
        constexpr std::size_t last_lane = sum_lane_count - 1;
        const std::size_t slot = count_ % sum_lane_count;
        ++count_;
        if (slot != last_lane) {
            pending_[slot] = value;
            return;
        }
        // The value that completes the group goes to its lane directly:
        // read back at once from where it was just stored, it would stall
        // the loads of the lanes before it, which are read in pairs.
        for (std::size_t lane = 0; lane < last_lane; ++lane) lanes_[lane] += pending_[lane];
        lanes_[last_lane] += value;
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
    T pending_[sum_lane_count - 1] = {};
};

}  // namespace target_encoder
