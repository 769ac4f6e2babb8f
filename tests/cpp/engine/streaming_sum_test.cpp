#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <iterator>
#include <limits>
#include <random>
#include <span>
#include <vector>

#include "target_encoder/mean.hpp"
#include "target_encoder/streaming_sum.hpp"

namespace target_encoder {
namespace {

template <class T>
auto bits(T value) {
    if constexpr (sizeof(T) == 8) {
        return std::bit_cast<std::uint64_t>(value);
    } else {
        return std::bit_cast<std::uint32_t>(value);
    }
}

// Values whose sum depends on the order they are added in: huge values of
// both signs that cancel, tiny ones that vanish next to them, negative zeros.
template <class T>
std::vector<T> awkward_values(std::size_t count, std::uint64_t seed) {
    std::mt19937_64 random(seed);
    std::uniform_int_distribution<int> kind_of(0, 5);
    std::normal_distribution<T> noise;
    const T huge = T(2) / std::numeric_limits<T>::epsilon();
    std::vector<T> values;
    for (std::size_t i = 0; i < count; ++i) {
        switch (kind_of(random)) {
            case 0:
                values.push_back(huge * (T(1) + noise(random)));
                break;
            case 1:
                values.push_back(-huge);
                break;
            case 2:
                values.push_back(std::numeric_limits<T>::min() * noise(random));
                break;
            case 3:
                values.push_back(-T(0));
                break;
            default:
                values.push_back(noise(random));
        }
    }
    return values;
}

// Both sums of arriving values equal fixed_order_sum of all of them: the
// one fed a value at a time, and the one fed pieces cut at lengths that
// leave groups of eight unfinished across pieces, empty pieces among them.
template <class T>
void expect_streamed_as_fixed_order(const std::vector<T>& values) {
    const T expected = fixed_order_sum(std::span<const T>(values));
    StreamingSum<T> streamed;
    for (const T value : values) streamed.add(value);
    EXPECT_EQ(streamed.count(), values.size());
    EXPECT_EQ(bits(streamed.sum()), bits(expected))
        << values.size() << " values: " << streamed.sum() << " instead of " << expected;
    constexpr std::size_t piece_lengths[] = {3, 0, 1, 8, 13, 7, 9, 0, 24, 2};
    PiecewiseSum<T> piecewise;
    for (std::size_t first = 0, piece = 0; first < values.size(); ++piece) {
        const std::size_t length = std::min(piece_lengths[piece % std::size(piece_lengths)], values.size() - first);
        piecewise.append(std::span<const T>(values).subspan(first, length));
        first += length;
    }
    EXPECT_EQ(piecewise.count(), values.size());
    EXPECT_EQ(bits(piecewise.sum()), bits(expected))
        << values.size() << " values in pieces: " << piecewise.sum() << " instead of " << expected;
}

template <class T>
void expect_every_length_streamed_as_fixed_order() {
    std::vector<std::size_t> lengths = {1000, 1001, 4103, 65536};
    for (std::size_t length = 0; length <= 40; ++length) lengths.push_back(length);
    for (const std::size_t length : lengths) {
        for (std::uint64_t seed = 0; seed < 4; ++seed) expect_streamed_as_fixed_order(awkward_values<T>(length, seed));
    }
}

TEST(StreamingSum, EqualsTheFixedOrderSumAtEveryLength) {
    expect_every_length_streamed_as_fixed_order<double>();
    expect_every_length_streamed_as_fixed_order<float>();
}

TEST(StreamingSum, KeepsTheSignOfZeroAsTheFixedOrderSum) {
    for (std::size_t length = 0; length <= 17; ++length) {
        expect_streamed_as_fixed_order(std::vector<double>(length, -0.0));
        expect_streamed_as_fixed_order(std::vector<float>(length, -0.0f));
    }
}

// Interleaving several sums, as a fit feeding one per category does, leaves each its own.
TEST(StreamingSum, InterleavedSumsStayApart) {
    const std::vector<double> values = awkward_values<double>(3000, 7);
    std::vector<StreamingSum<double>> streamed(3);
    std::vector<std::vector<double>> by_stream(3);
    for (std::size_t i = 0; i < values.size(); ++i) {
        const std::size_t stream = (i * i) % 3;
        streamed[stream].add(values[i]);
        by_stream[stream].push_back(values[i]);
    }
    for (std::size_t stream = 0; stream < 3; ++stream) {
        EXPECT_EQ(bits(streamed[stream].sum()), bits(fixed_order_sum(std::span<const double>(by_stream[stream]))));
    }
}

}  // namespace
}  // namespace target_encoder
