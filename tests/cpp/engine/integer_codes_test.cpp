/*
 * Checks encode_integer_codes and cross_fit_integer_codes, which take a column as integer codes
 * 0..count-1 with -1 for missing. Both are compared bit for bit with ColumnTargetEncoder::fit and
 * cross_fit_column run on the same codes as float keys, where -1 becomes NaN. draw_column builds
 * both forms of each CodeShape from a generator seeded by the shape, so every run draws the same
 * data. Results are indexed by code, with one extra slot at index code_count for missing rows. The
 * last tests check that codes out of range and mismatched lengths throw Abort.
 */
#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>
#include <random>
#include <span>
#include <string>
#include <vector>

#include "target_encoder/abort.hpp"
#include "target_encoder/column_target_encoder.hpp"
#include "target_encoder/cross_fit.hpp"
#include "target_encoder/global_pool.hpp"
#include "target_encoder/integer_codes.hpp"
#include "target_encoder/mean.hpp"
#include "target_encoder/strided.hpp"

namespace target_encoder {
namespace {

// Every call gives the one shared pool, sized from the default environment.
WorkerPool& pool() { return global_pool(worker_pool::SizeEnvironment{}); }

template <class T>
auto bits(T value) {
    return std::bit_cast<typename OrderedFloat<T>::Bits>(value);
}

struct CodeShape {
    std::string name;
    std::size_t rows;
    std::size_t code_count;
    double missing_share;  // rows coded -1
    bool unused_codes;     // only even codes occur
};

// Shapes span the edge cases: zero rows, every row missing, odd codes never drawn, and 400,000
// codes over 3000 rows so that most codes have no row.
const std::vector<CodeShape> code_shapes = {
    {"no rows", 0, 5, 0.0, false},
    {"one code", 40, 1, 0.0, false},
    {"few rows, few codes", 30, 4, 0.2, false},
    {"categories with a row or two", 400, 300, 0.0, false},
    {"many rows by bucket ranges", 300'000, 3, 0.1, false},
    {"long column", 200'000, 5000, 0.05, false},
    {"many rows of a thousand codes", 600'000, 1000, 0.05, false},
    {"codes no row has", 5000, 200, 0.0, true},
    {"missing only", 50, 3, 1.0, false},
    {"codes far outnumbering the rows", 3000, 400'000, 0.1, false},
};

template <class T, class Code>
struct CodedColumn {
    std::vector<Code> codes;
    std::vector<T> keys;  // the same codes as float keys, -1 as NaN
    std::vector<T> target;
};

template <class T, class Code>
CodedColumn<T, Code> draw_column(const CodeShape& shape) {
    // The seed depends only on the shape, so repeated draws of a shape give the same codes and
    // missing rows.
    std::mt19937_64 random(shape.rows * 31 + shape.code_count);
    std::uniform_int_distribution<std::size_t> code_of(0, shape.code_count - 1);
    std::bernoulli_distribution missing(shape.missing_share);
    std::normal_distribution<T> noise;
    CodedColumn<T, Code> column;
    for (std::size_t row = 0; row < shape.rows; ++row) {
        std::size_t code = code_of(random);
        // Clears the low bit, so 7 becomes 6 and odd codes never occur, leaving codes inside the
        // count with no rows.
        if (shape.unused_codes) code -= code % 2;
        const bool is_missing = missing(random);
        column.codes.push_back(is_missing ? Code(-1) : static_cast<Code>(code));
        column.keys.push_back(is_missing ? std::numeric_limits<T>::quiet_NaN() : static_cast<T>(code));
        // Adds code % 3 so categories differ in mean, and the encodings differ by category.
        column.target.push_back(noise(random) + static_cast<T>(code % 3));
    }
    return column;
}

// Every code's encoding equals what the column encoder fitted on the same
// codes as float keys gives it, bit for bit; a code no row has is NaN.
template <class T, class Code>
void expect_codes_fit_as_keys(const CodeShape& shape) {
    const CodedColumn<T, Code> column = draw_column<T, Code>(shape);
    // Both encoders get the same statistics, so any difference comes from how the rows are summed.
    const TargetStatistics<T> statistics{T{0.5}, 3, mean(std::span<const T>(column.target))};
    const Block<T> encodings =
        encode_integer_codes<T, Code>(pool(), column.codes, shape.code_count, column.target, statistics);
    const auto fitted =
        ColumnTargetEncoder<T>::fit(pool(), StridedVector<const T>{column.keys.data(), column.keys.size(), 1},
                                    StridedVector<const T>{column.target.data(), column.target.size(), 1}, statistics);
    // The loop runs to code_count inclusive. The last index compares the missing-row slot with the
    // NaN key's encoding.
    for (std::size_t code = 0; code <= shape.code_count; ++code) {
        const T key = code == shape.code_count ? std::numeric_limits<T>::quiet_NaN() : static_cast<T>(code);
        const T* expected = fitted.encode(OrderedFloat<T>{key});
        // A null from encode means no row had this key. The integer path must then give NaN
        // instead.
        if (expected == nullptr) {
            EXPECT_TRUE(std::isnan(encodings[code])) << shape.name << ", code " << code << " has no row";
        } else {
            EXPECT_EQ(bits(encodings[code]), bits(*expected))
                << shape.name << ", code " << code << ": " << encodings[code] << " instead of " << *expected;
        }
    }
}

TEST(IntegerCodes, EncodingsAreThoseOfTheCodesFittedAsKeys) {
    for (const CodeShape& shape : code_shapes) {
        expect_codes_fit_as_keys<double, std::int64_t>(shape);
        expect_codes_fit_as_keys<float, std::int32_t>(shape);
        // Narrow code types are used only when every code fits: int8 holds up to 127 and int16 up
        // to 32767.
        if (shape.code_count < 100) expect_codes_fit_as_keys<double, std::int8_t>(shape);
        if (shape.code_count < 30000) expect_codes_fit_as_keys<float, std::int16_t>(shape);
    }
}

// Cross-fitting integer codes gives every row what cross-fitting the same
// codes as float keys gives it.
template <class T, class Code>
void expect_cross_fit_as_keys(const CodeShape& shape, std::uint32_t fold_count) {
    const CodedColumn<T, Code> column = draw_column<T, Code>(shape);
    // Shapes with fewer rows than folds are skipped, such as "no rows", since folds could not all
    // be filled.
    if (column.target.size() < fold_count) return;
    std::vector<std::uint32_t> folds(shape.rows);
    // Folds cycle as row * 5 % fold_count. With 3 folds, rows 0, 1, 2 fall in folds 0, 2, 1.
    for (std::size_t row = 0; row < shape.rows; ++row) folds[row] = static_cast<std::uint32_t>((row * 5) % fold_count);
    const FoldedTarget<T> folded(column.target, folds, fold_count);
    std::vector<T> by_code(shape.rows);
    std::vector<T> by_key(shape.rows);
    const CrossFitTable<T> table =
        cross_fit_integer_codes<T, Code>(pool(), column.codes, shape.code_count, folded, T{1}, 2);
    table.encode_rows(std::span<const Code>(column.codes), folded, StridedVector<T>{by_code.data(), by_code.size(), 1},
                      0, shape.rows);
    cross_fit_column<T>(pool(), StridedVector<const T>{column.keys.data(), column.keys.size(), 1}, folded, T{1}, 2,
                        StridedVector<T>{by_key.data(), by_key.size(), 1});
    for (std::size_t row = 0; row < shape.rows; ++row) {
        // ASSERT stops at the first row that differs, instead of reporting every later row of a
        // large shape.
        ASSERT_EQ(bits(by_code[row]), bits(by_key[row])) << shape.name << ", " << fold_count << " folds, row " << row;
    }
    const TargetStatistics<T> statistics{T{1}, 2, mean(std::span<const T>(column.target))};
    const Block<T> fitted =
        encode_integer_codes<T, Code>(pool(), column.codes, shape.code_count, column.target, statistics);
    for (std::size_t code = 0; code <= shape.code_count; ++code) {
        // all_rows() holds each code's encoding from every row, including the missing slot at
        // code_count.
        ASSERT_EQ(bits(table.all_rows()[code]), bits(fitted[code])) << shape.name << ", code " << code;
    }
}

TEST(IntegerCodes, CrossFitIsThatOfTheCodesAsKeys) {
    // Every way of gathering the folds' rows is taken: as the rows come for few codes and a usual fold count; a
    // block at a time for more codes, or an unusual fold count, over many rows; all rows at once for many codes.
    EXPECT_NE(code_fold_piece_rows<double>(300'000, 3, 3), 0U) << "many rows by bucket ranges";
    EXPECT_NE(code_fold_piece_rows<float>(40, 1, 3), 0U) << "one code";
    EXPECT_EQ(code_fold_piece_rows<double>(300'000, 3, 7), 0U) << "an unusual fold count";
    EXPECT_EQ(code_fold_piece_rows<double>(600'000, 1000, 3), 0U) << "many rows of a thousand codes";
    EXPECT_TRUE((cross_fit_in_blocks<double, std::int64_t>(600'000, 1000, 3))) << "many rows of a thousand codes";
    EXPECT_TRUE((cross_fit_in_blocks<double, std::int64_t>(300'000, 3, 7))) << "an unusual fold count";
    EXPECT_FALSE((cross_fit_in_blocks<double, std::int64_t>(200'000, 5000, 3))) << "long column";
    EXPECT_FALSE((cross_fit_in_blocks<double, std::int64_t>(300'000, 3, 300'000))) << "a fold a row";
    for (const CodeShape& shape : code_shapes) {
        for (const std::uint32_t fold_count : {3U, 7U}) {
            expect_cross_fit_as_keys<double, std::int64_t>(shape, fold_count);
            if (shape.code_count < 30000) expect_cross_fit_as_keys<float, std::int16_t>(shape, fold_count);
        }
    }
}

TEST(IntegerCodes, CodesOutsideTheCountAbort) {
    const std::vector<double> target = {1.0, 2.0, 3.0};
    const TargetStatistics<double> statistics{1.0, 2, 2.0};
    // A generic lambda, so int32 and int8 code vectors both reach the same call with count 3.
    const auto fit = [&](const auto& codes) {
        return encode_integer_codes(pool(), std::span(codes), 3, std::span(target), statistics);
    };
    // Each value is outside -1..2: below the missing marker, equal to the count, past it, and the
    // int32 minimum.
    for (const std::int32_t bad : {-2, 3, 4, std::numeric_limits<std::int32_t>::min()}) {
        const std::vector<std::int32_t> codes = {0, bad, 1};
        EXPECT_THROW(fit(codes), Abort) << "code " << bad;
    }
    // With count 3, -1 (missing) and 2 (the last code) are both valid.
    const std::vector<std::int8_t> fine = {0, -1, 2};
    EXPECT_NO_THROW(fit(fine));
}

TEST(IntegerCodes, MismatchedLengthsAbort) {
    const std::vector<std::int64_t> codes = {0, 1, 0};
    const std::vector<double> short_target = {1.0, 2.0};
    const TargetStatistics<double> statistics{1.0, 2, 1.5};
    // Three codes against two targets.
    EXPECT_THROW(encode_integer_codes(pool(), std::span(codes), 2, std::span(short_target), statistics), Abort);
    const std::vector<std::uint32_t> folds = {0, 1};
    // Folds match the short target, so only the code length is out of step.
    const FoldedTarget<double> folded(short_target, folds, 2);
    EXPECT_THROW(cross_fit_integer_codes(pool(), std::span(codes), 2, folded, 1.0, 2), Abort);
}

TEST(IntegerCodes, CrossFitCodesOutsideTheCountAbort) {
    const std::vector<double> target = {1.0, 2.0, 3.0, 4.0};
    const std::vector<std::uint32_t> folds = {0, 1, 0, 1};
    const FoldedTarget<double> folded(target, folds, 2);
    // 2 equals the count, and the int16 maximum lies far beyond it.
    for (const std::int16_t bad : {std::int16_t{-2}, std::int16_t{2}, std::numeric_limits<std::int16_t>::max()}) {
        const std::vector<std::int16_t> codes = {0, -1, bad, 1};
        EXPECT_THROW(cross_fit_integer_codes(pool(), std::span(codes), 2, folded, 1.0, 2), Abort) << bad;
    }
}

}  // namespace
}  // namespace target_encoder
