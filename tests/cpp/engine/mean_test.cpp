/*
 * Tests that mean returns nothing for empty input and otherwise divides a sum by the count, where
 * the sum follows a fixed eight-lane order rather than left to right. Reference sums written here
 * are compared bit for bit with mean through mean_of. The inputs mix huge and small values so that
 * only that order reproduces the result. Float input is also checked to be summed in float, and
 * every length from 1 to 40 is swept.
 */
#include <gtest/gtest.h>

#include <initializer_list>
#include <limits>
#include <optional>
#include <span>
#include <vector>

#include "target_encoder/mean.hpp"

namespace target_encoder {
namespace {

// The documented summation order, written out independently: lane j adds
// x_j, x_{j+8}, ... over the whole blocks of eight; the lanes are combined
// as (((0 + (P0+P4)) + (P1+P5)) + (P2+P6)) + (P3+P7); the tail is added left
// to right. Fewer than eight values are summed left to right from zero.
template <class T>
T eight_lane_sum(const std::vector<T>& values) {
    // whole is the count covered by complete blocks of eight; for example, 19 values give 16 and a
    // tail of 3. Below eight there are no blocks, so everything becomes tail.
    const std::size_t whole = values.size() < 8 ? 0 : values.size() / 8 * 8;
    T sum = 0;
    if (whole > 0) {
        T lane[8];
        for (std::size_t j = 0; j < 8; ++j) {
            lane[j] = 0;
            // Lane j adds indices j, j+8, ... below whole in ascending order, so with 16 values
            // lane 2 is x2 + x10.
            for (std::size_t i = j; i < whole; i += 8) lane[j] = lane[j] + values[i];
        }
        // Lanes four apart are paired before they join the running sum; the cases named "lanes
        // four apart cancel first" rely on this step.
        sum = T{0} + (lane[0] + lane[4]);
        sum = sum + (lane[1] + lane[5]);
        sum = sum + (lane[2] + lane[6]);
        sum = sum + (lane[3] + lane[7]);
    }
    // The tail after the last whole block is added one value at a time. With fewer than eight
    // values this loop is the entire sum.
    for (std::size_t i = whole; i < values.size(); ++i) sum = sum + values[i];
    return sum;
}

template <class T>
T left_to_right_sum(const std::vector<T>& values) {
    // Left-to-right reference, used to show that an input's result really depends on the order.
    T sum = 0;
    for (const T value : values) sum = sum + value;
    return sum;
}

template <class T>
T mean_of(const std::vector<T>& values) {
    // A missing result fails the test and becomes NaN, which never compares equal, so the caller's
    // checks fail too.
    const std::optional<T> result = mean(std::span<const T>(values));
    EXPECT_TRUE(result.has_value());
    return result.value_or(std::numeric_limits<T>::quiet_NaN());
}

template <class T>
std::vector<T> repeated(std::initializer_list<T> head, T filler, std::size_t filler_count) {
    // For example, repeated({1e16}, 1.0, 9) gives 1e16 followed by nine ones, ten values in all.
    std::vector<T> values(head);
    values.insert(values.end(), filler_count, filler);
    return values;
}

template <class T>
struct OrderCase {
    const char* name;
    std::vector<T> values;
    T expected;  // computed offline in that order
};

TEST(Mean, EmptyHasNoMean) {
    // An empty span has no count to divide by, so mean gives nullopt at both widths.
    EXPECT_EQ(mean(std::span<const double>()), std::nullopt);
    EXPECT_EQ(mean(std::span<const float>()), std::nullopt);
}

TEST(Mean, DoubleSumsInTheEightLaneOrder) {
    // In the third case lanes 0 and 4 hold 1e16 and -1e16 and cancel to exactly 0 before any 1 is
    // added. The other six lanes add up to 6, and 6 / 8 is 0.75.
    const OrderCase<double> cases[] = {
        {"one block and a tail of two", repeated({1e16}, 1.0, 9), 1000000000000000.8},
        {"two blocks and a tail of two", repeated({1e16}, 1.0, 17), 555555555555556.44},
        {"lanes four apart cancel first", {1e16, 1, 1, 1, -1e16, 1, 1, 1}, 0.75},
    };
    for (const auto& [name, values, expected] : cases) {
        SCOPED_TRACE(name);
        const double n = static_cast<double>(values.size());
        // Each case is checked against the precomputed value and the reference order, and is shown
        // to differ from left to right so the input cannot pass by accident.
        EXPECT_EQ(mean_of(values), expected);
        EXPECT_EQ(mean_of(values), eight_lane_sum(values) / n);
        EXPECT_NE(mean_of(values), left_to_right_sum(values) / n) << "input does not depend on the order";
    }
}

TEST(Mean, FloatSumsInTheEightLaneOrder) {
    // Here 16777216 is 2^24, where float spacing is 2. In the last case the lanes four apart
    // cancel to 0 as in the double test.
    const OrderCase<float> cases[] = {
        {"2^24 then ten ones", repeated({16777216.0f}, 1.0f, 10), 1525202.1f},
        {"nineteen tenths", repeated<float>({}, 0.1f, 19), 0.1f},
        {"lanes four apart cancel first", {16777216.0f, 1, 1, 1, -16777216.0f, 1, 1, 1}, 0.75f},
    };
    for (const auto& [name, values, expected] : cases) {
        SCOPED_TRACE(name);
        const float n = static_cast<float>(values.size());
        EXPECT_EQ(mean_of(values), expected);
        EXPECT_EQ(mean_of(values), eight_lane_sum(values) / n);
        EXPECT_NE(mean_of(values), left_to_right_sum(values) / n) << "input does not depend on the order";
    }
}

TEST(Mean, FewerThanEightSumLeftToRight) {
    const std::vector<double> values = {1e16, 1.0, 1.0, 1.0, 1.0, 1.0, 1.0};
    // With seven values there is no whole block, so each 1.0 added to 1e16 rounds away and the sum
    // stays exactly 1e16.
    EXPECT_EQ(mean_of(values), left_to_right_sum(values) / 7.0);
    EXPECT_EQ(mean_of(values), 1e16 / 7.0);
}

// In float, 2^24 + 1 rounds back to 2^24; in double it does not.
TEST(Mean, FloatAccumulatesInFloat) {
    // The first input has three values and the second has eleven. Each starts with 2^24, whose
    // added ones float drops but double keeps.
    const std::vector<std::vector<float>> inputs = {repeated({16777216.0f}, 1.0f, 2),
                                                    repeated({16777216.0f}, 1.0f, 10)};
    for (const auto& values : inputs) {
        SCOPED_TRACE(values.size());
        const float n = static_cast<float>(values.size());
        const std::vector<double> widened(values.begin(), values.end());
        EXPECT_EQ(mean_of(values), eight_lane_sum(values) / n);
        // Summing a widened copy in double and rounding the mean back to float must give a
        // different value, which shows the accumulator is float.
        EXPECT_NE(mean_of(values), static_cast<float>(eight_lane_sum(widened) / static_cast<double>(n)));
    }
}

// Both signs and very different magnitudes: a huge value at every third
// place, so any other grouping of lanes or tail changes the result.
template <class T>
std::vector<T> mixed_magnitudes(std::size_t count) {
    // huge is 2/epsilon, a size where adjacent representable values are 2 apart, so adding a 1 is
    // rounded differently depending on what it meets.
    const T huge = T(2) / std::numeric_limits<T>::epsilon();
    std::vector<T> values;
    for (std::size_t i = 0; i < count; ++i) {
        // i % 5 scales values by 1, 1.375, 1.75, 2.125 or 2.5. Signs follow pairs: indices 0 and 1
        // are positive, 2 and 3 negative, and so on.
        const T magnitude = (i % 3 == 0 ? huge : T(1)) * (T(1) + static_cast<T>(i % 5) * T(0.375));
        values.push_back((i / 2) % 2 == 0 ? magnitude : -magnitude);
    }
    return values;
}

TEST(Mean, EveryLengthFollowsTheEightLaneOrder) {
    // Lengths 1 to 40 cover inputs under eight, exact multiples of eight, and every tail from 1 to
    // 7 with up to five blocks.
    for (std::size_t n = 1; n <= 40; ++n) {
        SCOPED_TRACE(n);
        const auto doubles = mixed_magnitudes<double>(n);
        const auto floats = mixed_magnitudes<float>(n);
        EXPECT_EQ(mean_of(doubles), eight_lane_sum(doubles) / static_cast<double>(n));
        EXPECT_EQ(mean_of(floats), eight_lane_sum(floats) / static_cast<float>(n));
    }
}

}  // namespace
}  // namespace target_encoder
