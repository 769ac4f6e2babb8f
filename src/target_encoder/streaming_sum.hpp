#pragma once

#include <algorithm>
#include <array>
#include <concepts>
#include <cstddef>
#include <span>

#include "mean.hpp"

namespace target_encoder {

// fixed_order_sum of values that arrive one at a time, without keeping
// them. A value joins its lane only when the next value for that lane
// arrives: the lanes take only whole groups of eight, and a group still in
// progress is added left to right at the end, so the latest value of each
// lane is held back until it is known to belong to a whole group. Every
// value takes the same steps, with no branch on where it falls in its
// group, which no branch predictor could foresee across interleaved sums.
template <std::floating_point T>
class StreamingSum {
public:
    void add(T value) noexcept {
        Lane& lane = lanes_[count_ % sum_lane_count];
        lane.committed += lane.latest;
        lane.latest = value;
        ++count_;
    }

    std::size_t count() const noexcept { return count_; }

    // fixed_order_sum of every value added, in the order added.
    T sum() const noexcept {
        const std::size_t in_progress = count_ % sum_lane_count;
        std::array<T, sum_lane_count> whole_groups{};
        std::array<T, sum_lane_count> tail{};
        for (std::size_t lane = 0; lane < sum_lane_count; ++lane) {
            const bool latest_in_progress = lane < in_progress;
            whole_groups[lane] =
                latest_in_progress ? lanes_[lane].committed : lanes_[lane].committed + lanes_[lane].latest;
            if (latest_in_progress) tail[lane] = lanes_[lane].latest;
        }
        return finished_sum<T>(whole_groups, count_ >= sum_lane_count, std::span<const T>(tail.data(), in_progress));
    }

private:
    // A lane's sum of every value but its latest, and its latest.
    struct Lane {
        T committed = 0;
        T latest = 0;
    };

    std::size_t count_ = 0;
    Lane lanes_[sum_lane_count];
};

// fixed_order_sum of values that arrive in pieces: appending pieces one
// after another gives the sum of their concatenation. Whole groups of eight
// within a piece join the lanes together, as fixed_order_sum adds them; a
// group a piece leaves unfinished waits for the next piece, or ends as the
// tail.
template <std::floating_point T>
class PiecewiseSum {
public:
    // Appends value_of(0) .. value_of(count - 1).
    template <class ValueOf>
    void append(std::size_t count, ValueOf&& value_of) noexcept {
        std::size_t next = 0;
        const std::size_t waiting = count_ % sum_lane_count;
        if (waiting != 0) {
            next = std::min(sum_lane_count - waiting, count);
            for (std::size_t item = 0; item < next; ++item) unfinished_[waiting + item] = value_of(item);
            if (waiting + next == sum_lane_count) add_group([&](std::size_t lane) { return unfinished_[lane]; });
        }
        const std::size_t whole_end = next + ((count - next) / sum_lane_count * sum_lane_count);
        // Whole groups go to a copy of the lanes, which the compiler keeps in registers and adds a vector at a
        // time: the lanes themselves might share memory with the values, so each group would store them again.
        std::array<T, sum_lane_count> lanes = lanes_;
        for (; next < whole_end; next += sum_lane_count) {
            for (std::size_t lane = 0; lane < sum_lane_count; ++lane) lanes[lane] += value_of(next + lane);
        }
        lanes_ = lanes;
        for (std::size_t item = next; item < count; ++item) unfinished_[item - next] = value_of(item);
        count_ += count;
    }

    void append(std::span<const T> values) noexcept {
        append(values.size(), [&](std::size_t item) { return values[item]; });
    }

    std::size_t count() const noexcept { return count_; }

    // fixed_order_sum of every value appended, in the order appended.
    T sum() const noexcept {
        return finished_sum<T>(lanes_, count_ >= sum_lane_count,
                               std::span<const T>(unfinished_.data(), count_ % sum_lane_count));
    }

private:
    template <class ValueOf>
    void add_group(ValueOf&& value_of) noexcept {
        for (std::size_t lane = 0; lane < sum_lane_count; ++lane) lanes_[lane] += value_of(lane);
    }

    std::size_t count_ = 0;
    std::array<T, sum_lane_count> lanes_{};
    std::array<T, sum_lane_count> unfinished_{};
};

}  // namespace target_encoder
