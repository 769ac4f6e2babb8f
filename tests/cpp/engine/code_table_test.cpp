/*
 * Tests the path a column takes to a direct code table. whole_number recognises exact integers up
 * to magnitude 2^62. code_range turns a column into a lowest code and a span, or refuses it.
 * CodeTable looks keys up by their offset from the lowest code. Finally, a fitted
 * ColumnTargetEncoder must find exactly the column's keys for each column shape that picks a
 * different grouping or table.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <optional>
#include <vector>

#include "as_vector.hpp"
#include "target_encoder/code_range.hpp"
#include "target_encoder/code_table.hpp"
#include "target_encoder/column_target_encoder.hpp"
#include "target_encoder/global_pool.hpp"

namespace target_encoder {
namespace {

using Widths = testing::Types<float, double>;

template <class T>
class WholeNumbers : public testing::Test {};
TYPED_TEST_SUITE(WholeNumbers, Widths);

TYPED_TEST(WholeNumbers, AreRecognisedExactly) {
    using T = TypeParam;
    using Limits = std::numeric_limits<T>;
    // 2^62 is a power of two, so it is exact in both float and double.
    const T limit = std::ldexp(T(1), 62);
    struct Case {
        T key;
        std::optional<std::int64_t> number;
    };
    // 2^62 is accepted and 2^63 is not. -0.0 gives 0. nextafter(3, 4) is the next value above 3,
    // so it is not whole.
    const Case cases[] = {
        {T(0), 0},
        {T(-0.0), 0},
        {T(7), 7},
        {T(-12), -12},
        {limit, std::int64_t{1} << 62},
        {-limit, -(std::int64_t{1} << 62)},
        {std::ldexp(T(1), 63), std::nullopt},
        {T(0.5), std::nullopt},
        {T(-2.5), std::nullopt},
        {Limits::denorm_min(), std::nullopt},
        {std::nextafter(T(3), T(4)), std::nullopt},
        {Limits::infinity(), std::nullopt},
        {-Limits::infinity(), std::nullopt},
        {Limits::quiet_NaN(), std::nullopt},
    };
    // Comparing optionals checks at once whether a number is given and its value.
    for (const Case& c : cases) EXPECT_EQ(whole_number(c.key), c.number) << c.key;
}

TYPED_TEST(WholeNumbers, BoundTheCodeRangeOfAColumn) {
    using T = TypeParam;
    const T nan = std::numeric_limits<T>::quiet_NaN();
    struct Case {
        const char* name;
        std::vector<T> column;
        std::optional<CodeRange> range;
    };
    // Each case is lowest code and span, with span = highest - lowest + 1. For {-0.0, -5, 2} that
    // is 2 - (-5) + 1 = 8. NaN is skipped, so {4, NaN, 4} gives {4, 1}, and an all-NaN column
    // gives {0, 0}. A fraction that is neither bound leaves the range as it is, while a fractional
    // or infinite bound gives no range. For the cases at ±2^62, the span 2^63 + 1 still fits in
    // size_t. The 2^17 case shows the span is not limited by the row count.
    const std::vector<Case> cases = {
        {"codes", {3, 1, 2, 1}, CodeRange{1, 3}},
        {"negative codes and a negative zero", {-0.0, -5, 2}, CodeRange{-5, 8}},
        {"codes with NaN", {4, nan, 4}, CodeRange{4, 1}},
        {"only NaN", {nan, -nan}, CodeRange{0, 0}},
        {"a fraction between whole bounds", {1, T(2.5), 3}, CodeRange{1, 3}},
        {"a fraction as a bound", {1, 2, T(2.5)}, std::nullopt},
        {"an infinity", {1, std::numeric_limits<T>::infinity()}, std::nullopt},
        {"beyond 2^62", {0, std::ldexp(T(1), 63)}, std::nullopt},
        {"2^62 of either sign",
         {-std::ldexp(T(1), 62), std::ldexp(T(1), 62)},
         CodeRange{-(std::int64_t{1} << 62), (std::size_t{1} << 63) + 1}},
        {"wider than the rows and than 2^16", {0, T(1 << 17)}, CodeRange{0, (1 << 17) + 1}},
        {"2^16 wide", {0, T((1 << 16) - 1)}, CodeRange{0, 1 << 16}},
    };
    // code_range splits its scan over a pool of two workers and is given the row count.
    WorkerPool pool(2);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::optional<CodeRange> range = code_range(pool, as_vector(c.column), c.column.size());
        ASSERT_EQ(range.has_value(), c.range.has_value());
        if (!range) continue;
        EXPECT_EQ(range->lowest, c.range->lowest);
        EXPECT_EQ(range->span, c.range->span);
    }
}

TYPED_TEST(WholeNumbers, AreFoundInTheCodeTableAndNothingElseIs) {
    using T = TypeParam;
    using Limits = std::numeric_limits<T>;
    // The range covers -5 through 5. Key 1 lies inside it but was never inserted, so an empty slot
    // must read as absent.
    CodeTable<T> table(CodeRange{-5, 11});
    table.insert(0, T(0.5));    // the key -5
    table.insert(5, T(0.25));   // the key 0
    table.insert(10, T(0.75));  // the key 5
    struct Case {
        T key;
        std::optional<T> encoding;
    };
    const Case cases[] = {
        {T(-5), T(0.5)},
        {T(5), T(0.75)},
        {T(0), T(0.25)},
        {T(-0.0), T(0.25)},
        {T(1), std::nullopt},
        {T(-6), std::nullopt},
        {T(6), std::nullopt},
        {Limits::denorm_min(), std::nullopt},
        {-Limits::denorm_min(), std::nullopt},
        {T(0.5), std::nullopt},
        {std::nextafter(T(5), T(6)), std::nullopt},
        {std::ldexp(T(1), 63), std::nullopt},
        {Limits::infinity(), std::nullopt},
        {-Limits::infinity(), std::nullopt},
        {Limits::quiet_NaN(), std::nullopt},
    };
    for (const Case& c : cases) {
        // lookup().find takes the raw value, not an OrderedFloat.
        const T* found = table.lookup().find(c.key);
        ASSERT_EQ(found != nullptr, c.encoding.has_value()) << c.key;
        if (found != nullptr) {
            EXPECT_EQ(*found, *c.encoding) << c.key;
        }
    }
    // A table without codes, and one over a range of no whole numbers (a
    // column of only NaN), find no key, and read nothing outside themselves.
    const CodeTable<T> no_codes;
    // A span of 0 holds no codes, so even its lowest code 3 must not be found.
    const CodeTable<T> only_nan(CodeRange{3, 0});
    for (const T key : {T(0), T(2), T(3), T(-1), Limits::quiet_NaN()}) {
        EXPECT_EQ(no_codes.lookup().find(key), nullptr) << key;
        EXPECT_EQ(only_nan.lookup().find(key), nullptr) << key;
    }
}

// Every column shape that picks a different grouping or table: the encoder
// must find exactly the fitted categories, and none of the keys close to them.
// Short columns of more than four categories are grouped like long ones.
TYPED_TEST(WholeNumbers, EncodeOnlyTheCategoriesTheColumnHad) {
    using T = TypeParam;
    const T nan = std::numeric_limits<T>::quiet_NaN();
    const T tiny = std::numeric_limits<T>::denorm_min();
    struct Case {
        const char* name;
        std::vector<T> column;
        std::vector<T> unseen;
    };
    // The shapes are: codes within a narrow span, with or without NaN; codes 20000 apart; a
    // fractional key either at or inside the code bounds; columns of at most four categories; a
    // fifth category that appears only in the last row; and an all-NaN column one row longer than
    // FewCategories keeps inline.
    const std::vector<Case> cases = {
        {"narrow codes", {2, 0, 2, 5, -0.0, 7, 8, 10}, {1, 3, 4, 6, 9, 11, -1, T(0.5), tiny, nan}},
        {"narrow codes and NaN", {-3, nan, -3, 1, -nan, 3, 5, 7}, {-2, 0, 2, 4, 6, T(-2.5)}},
        {"sparse codes", {0, 20000, 40000, 20000, 60000, 80000}, {1, 19999, 20001, 40001, 60001, nan}},
        {"codes and a fraction", {1, 2, T(2.5), 2, 4, 6}, {0, 3, 5, T(1.5), nan}},
        {"a fraction between whole codes", {1, T(2.5), 3, nan, 5, 7}, {2, T(1.5), 0, 4, 6}},
        {"a few categories", {2, nan, -0.0, 2, T(2.5)}, {1, 3, T(0.5), T(-2.5), tiny, -1}},
        {"two categories", {1, 2, 1}, {nan, std::numeric_limits<T>::signaling_NaN(), 0, 3, tiny}},
        {"four categories, the last at the end", {1, 1, 2, 3, 1, -nan}, {0, 4, T(1.5), tiny}},
        {"a fifth category at the end", {1, 1, 2, 3, 1, -nan, 9}, {0, 4, 8, 10, T(1.5), tiny}},
        {"only NaN, too long to keep inline", std::vector<T>(FewCategories<T>::max_rows + 1, nan), {0, -1, 1, tiny}},
    };
    WorkerPool pool(2);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Every target is 1 and the prior mean is 1, so each fitted category is expected to encode
        // to exactly 1, whatever its row count.
        const std::vector<T> target(c.column.size(), T(1));
        const TargetStatistics<T> statistics{T(1), 2, T(1)};
        const auto encoder = ColumnTargetEncoder<T>::fit(pool, as_vector(c.column), as_vector(target), statistics);
        // Every key the column held, NaN included, must be found.
        for (const T key : c.column) {
            const T* encoding = encoder.encode(OrderedFloat<T>{key});
            ASSERT_NE(encoding, nullptr) << key;
            EXPECT_EQ(*encoding, T(1)) << key;
        }
        // The unseen keys sit next to fitted ones (neighbouring integers, fractions, denorm_min,
        // NaN where the column had none) and must all miss.
        for (const T key : c.unseen) EXPECT_EQ(encoder.encode(OrderedFloat<T>{key}), nullptr) << key;
    }
}

}  // namespace
}  // namespace target_encoder
