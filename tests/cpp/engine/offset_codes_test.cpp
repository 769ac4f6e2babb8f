/*
 * Tests bounds_of and write_offset_codes. bounds_of finds the least and greatest integer over a
 * row range of a strided view, widened to int64. write_offset_codes writes each value's distance
 * above a least value, or an outside marker when the value falls beyond a span. Cases reach the
 * extremes of int64 and uint32, read through a negative stride, place the bounds at every row,
 * merge an empty range, and hold values whose offset would overflow.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <vector>

#include "target_encoder/offset_codes.hpp"

namespace target_encoder {
namespace {

template <class Value>
StridedVector<const Value> view_of(const std::vector<Value>& values) {
    // The view is built from pointer, size and stride; a stride of 1 walks the vector in order.
    return {values.data(), values.size(), 1};
}

TEST(OffsetCodes, BoundsReachTheTypesExtremes) {
    const std::vector<std::int64_t> wide = {3, std::numeric_limits<std::int64_t>::max(), -2,
                                            std::numeric_limits<std::int64_t>::min()};
    // The second argument is the row range. Bounds come back as int64 whatever the element type
    // is.
    const WholeNumberBounds wide_bounds = bounds_of(view_of(wide), {0, wide.size()});
    EXPECT_EQ(wide_bounds.least, std::numeric_limits<std::int64_t>::min());
    EXPECT_EQ(wide_bounds.greatest, std::numeric_limits<std::int64_t>::max());

    const std::vector<std::uint32_t> unsigned_values = {7, std::numeric_limits<std::uint32_t>::max(), 9};
    const WholeNumberBounds unsigned_bounds = bounds_of(view_of(unsigned_values), {0, 3});
    EXPECT_EQ(unsigned_bounds.least, 7);
    // uint32 max fits in int64, so the greatest bound keeps its full positive value.
    EXPECT_EQ(unsigned_bounds.greatest, std::int64_t{std::numeric_limits<std::uint32_t>::max()});

    // Only the rows asked for, read backwards through a negative stride.
    const std::vector<std::int8_t> small = {-128, 5, -3, 127};
    // Starting at the last element with stride -1, rows 0 to 3 read 127, -3, 5 and -128. Range {1,
    // 3} covers rows 1 and 2 only, so the end is exclusive and neither extreme is read.
    const StridedVector<const std::int8_t> reversed{small.data() + 3, 4, -1};
    const WholeNumberBounds middle = bounds_of(reversed, {1, 3});
    EXPECT_EQ(middle.least, -3);
    EXPECT_EQ(middle.greatest, 5);
}

TEST(OffsetCodes, BoundsAreFoundAtEveryRowOfEveryLength) {
    for (std::size_t length = 1; length <= 11; ++length) {
        for (std::size_t least_row = 0; least_row < length; ++least_row) {
            for (std::size_t greatest_row = 0; greatest_row < length; ++greatest_row) {
                // Least and greatest must sit on different rows, except with a single row, which
                // is both.
                if (greatest_row == least_row && length > 1) continue;
                std::vector<std::int32_t> values(length, 1);
                values[greatest_row] = 9;
                // Writing -4 after 9 means a one-row vector holds only -4, so the greatest bound
                // expected there is -4.
                values[least_row] = -4;
                const WholeNumberBounds bounds = bounds_of(view_of(values), {0, length});
                EXPECT_EQ(bounds.least, -4) << length << " rows, least at " << least_row;
                EXPECT_EQ(bounds.greatest, length == 1 ? -4 : 9) << length << " rows, greatest at " << greatest_row;
            }
        }
    }
}

TEST(OffsetCodes, NoRowsHaveNoBoundsAndMergeAsNone) {
    const std::vector<std::int16_t> values = {4, 6};
    // {1, 1} is an empty range, and its bounds have greatest below least. Including the bounds of
    // both rows then gives exactly 4 and 6, so the empty bounds add nothing.
    WholeNumberBounds merged = bounds_of(view_of(values), {1, 1});
    EXPECT_LT(merged.greatest, merged.least);
    merged.include(bounds_of(view_of(values), {0, 2}));
    EXPECT_EQ(merged.least, 4);
    EXPECT_EQ(merged.greatest, 6);
}

TEST(OffsetCodes, ValuesOutsideTheSpanAreOutsideEvenWhereTheOffsetWraps) {
    constexpr std::int8_t outside = -2;
    const std::vector<std::int64_t> values = {
        100, 103, 99, 104, std::numeric_limits<std::int64_t>::min(), std::numeric_limits<std::int64_t>::max(), 101};
    std::vector<std::int8_t> codes(values.size(), 0);
    // With least 100 and span 3, the values 100 to 103 get codes 0 to 3. The values 99 and 104 are
    // outside. For int64 min and max, value minus 100 would overflow, yet both must still come out
    // outside.
    write_offset_codes<std::int64_t, std::int8_t>(view_of(values), 100, 3, outside, codes, {0, values.size()});
    EXPECT_EQ(codes, (std::vector<std::int8_t>{0, 3, outside, outside, outside, outside, 1}));

    // A least value at the bottom of int64 and a span of every uint32.
    const std::vector<std::uint32_t> unsigned_values = {0, std::numeric_limits<std::uint32_t>::max()};
    std::vector<std::int64_t> wide_codes(2, 0);
    // Least 0 with a span of uint32 max accepts every uint32, so the largest value's code is the
    // value itself.
    write_offset_codes<std::uint32_t, std::int64_t>(view_of(unsigned_values), 0,
                                                    std::numeric_limits<std::uint32_t>::max(), -2, wide_codes, {0, 2});
    EXPECT_EQ(wide_codes, (std::vector<std::int64_t>{0, std::numeric_limits<std::uint32_t>::max()}));
    const std::vector<std::int64_t> extremes = {std::numeric_limits<std::int64_t>::min(),
                                                std::numeric_limits<std::int64_t>::max()};
    // With least at int64 min, min gets code 0. max lies 2^64 - 1 above it, far past span 5, and
    // must get the outside marker, not a wrapped code.
    write_offset_codes<std::int64_t, std::int64_t>(view_of(extremes), std::numeric_limits<std::int64_t>::min(), 5, -2,
                                                   wide_codes, {0, 2});
    EXPECT_EQ(wide_codes, (std::vector<std::int64_t>{0, -2}));
}

}  // namespace
}  // namespace target_encoder
