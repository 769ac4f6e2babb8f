/*
 * Checks that key_sums, a one-pass sum of targets per key, accepts columns of a few keys that are
 * not dense codes. It must refuse a column with more keys than max_summed_keys<T>. For both kinds
 * of column, ColumnTargetEncoder::fit must give each category bit for bit the value that
 * blend_encoding gives over that category's targets from group_rows. Targets mix 1e7 with small
 * fractions, so adding them in another order would change the bits. The first test also pins how
 * wide a code range counts_codes accepts.
 */
#include <gtest/gtest.h>

#include <bit>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <optional>
#include <span>
#include <string>
#include <variant>
#include <vector>

#include "as_vector.hpp"
#include "target_encoder/column_target_encoder.hpp"
#include "target_encoder/global_pool.hpp"
#include "target_encoder/grouping.hpp"
#include "target_encoder/key_sums.hpp"
#include "target_encoder/strided.hpp"

namespace target_encoder {
namespace {

using Widths = testing::Types<float, double>;

// `keys` dealt out over `rows` rows in a scrambled order, so that every
// category gets rows far apart and more than a group of eight of them.
template <class T>
std::vector<T> dealt(const std::vector<T>& keys, std::size_t rows) {
    std::vector<T> column(rows);
    // With 4 keys, rows 0 to 4 get keys 0, 3, 2, 1, 0, because (row * 7 + row / 5) % 4. The row /
    // 5 term shifts the cycle every five rows.
    for (std::size_t row = 0; row < rows; ++row) column[row] = keys[(row * 7 + row / 5) % keys.size()];
    return column;
}

// Targets whose sums depend on the order they are added in.
template <class T>
std::vector<T> order_sensitive_targets(std::size_t rows) {
    std::vector<T> target(rows);
    // Small values added to 1e7 lose low digits, so a sum in another row order rounds differently.
    for (std::size_t row = 0; row < rows; ++row) target[row] = row % 3 == 0 ? T(1e7) : T(0.1) * T(row);
    return target;
}

// Every category's encoding as the grouping path computes it, against the
// encoder's.
template <class T>
void expect_grouping_encodings(WorkerPool& pool, const std::vector<T>& column, const std::vector<T>& target,
                               const TargetStatistics<T>& statistics, const ColumnTargetEncoder<T>& encoder) {
    const auto grouping = group_rows(pool, as_vector(column), as_vector(target), column.size());
    // A counting path would produce CodeRuns and fail this ASSERT, so the column must be grouped
    // by key.
    const auto* by_key = std::get_if<KeyedRuns<T, T>>(&grouping.runs);
    ASSERT_NE(by_key, nullptr);
    EXPECT_EQ(encoder.category_count(), by_key->keys.size());
    for (std::size_t run = 0; run < by_key->keys.size(); ++run) {
        // Blends each run's targets in row order, which the encoder must match exactly.
        const T expected = blend_encoding(by_key->runs.values_of(run), statistics);
        const T* found = encoder.encode(by_key->keys[run]);
        ASSERT_NE(found, nullptr) << by_key->keys[run].value;
        EXPECT_EQ(std::bit_cast<typename OrderedFloat<T>::Bits>(*found),
                  std::bit_cast<typename OrderedFloat<T>::Bits>(expected))
            << by_key->keys[run].value << ": " << *found << " instead of " << expected;
    }
}

template <class T>
class KeySummation : public testing::Test {};
TYPED_TEST_SUITE(KeySummation, Widths);

TEST(CodeCounting, TakesOnlyARangeNoWiderThanTheRowsOr2To16) {
    // A span of 2^16 is accepted even over 10 rows, but 2^16 + 1 is not. Over 2^20 rows, the span
    // may reach the row count and no further.
    EXPECT_TRUE(counts_codes(CodeRange{0, 1 << 16}, 10));
    EXPECT_FALSE(counts_codes(CodeRange{0, (1 << 16) + 1}, 10));
    EXPECT_TRUE(counts_codes(CodeRange{-5, 1 << 20}, 1 << 20));
    EXPECT_FALSE(counts_codes(CodeRange{-5, (1 << 20) + 1}, 1 << 20));
}

// Keys that are not dense codes are summed in one pass when few, and every
// category's encoding is bit for bit the grouping path's.
TYPED_TEST(KeySummation, EncodesFewKeysAsTheGroupingDoes) {
    using T = TypeParam;
    const T nan = std::numeric_limits<T>::quiet_NaN();
    const T int64_lowest = static_cast<T>(std::numeric_limits<std::int64_t>::min());
    const T int64_highest = static_cast<T>(std::numeric_limits<std::int64_t>::max());
    const struct {
        std::string name;
        std::vector<T> keys;
    } cases[] = {
        {"sparse IDs", {T(1) * T(1 << 30) * T(1 << 20), T(3), T(1 << 24) * T(1 << 20), T(77)}},
        {"fractions", {T(0.5), T(-2.25), T(1e-3), T(1e5) + T(0.5), T(3)}},
        {"zeros of both signs among fractions", {T(0.5), T(-0.0), T(0), T(-0.5)}},
        {"NaNs of both signs among fractions", {nan, T(0.25), -nan, T(-0.0), T(0.75)}},
        {"int64 extremes", {int64_lowest, int64_highest, T(0), T(-1)}},
        {"extreme floats",
         {std::numeric_limits<T>::max(), std::numeric_limits<T>::lowest(), std::numeric_limits<T>::denorm_min(),
          std::numeric_limits<T>::infinity()}},
    };
    WorkerPool pool(2);
    const TargetStatistics<T> statistics{T(2), 3, T(0.25)};
    for (const auto& [name, keys] : cases) {
        SCOPED_TRACE(name);
        const std::vector<T> column = dealt(keys, 2000);
        const std::vector<T> target = order_sensitive_targets<T>(column.size());
        const auto range = code_range(pool, as_vector(column), column.size());
        // The column must not be countable codes, having either no code range or one too wide, so
        // the keyed paths are what gets checked.
        EXPECT_FALSE(range && counts_codes(*range, column.size()));
        const auto summed = key_sums(as_vector(column), as_vector(target), column.size());
        ASSERT_TRUE(summed.has_value());
        // An upper bound, since both zeros, or both NaNs, may join into one key.
        EXPECT_LE(summed->keys.size(), keys.size());
        const auto encoder = ColumnTargetEncoder<T>::fit(pool, as_vector(column), as_vector(target), statistics);
        expect_grouping_encodings(pool, column, target, statistics, encoder);
    }
}

// A column of more categories than the sums may keep is grouped instead,
// with the same encodings.
TYPED_TEST(KeySummation, GroupsAColumnOfTooManyKeys) {
    using T = TypeParam;
    // One key more than the sums may keep.
    const std::size_t key_count = max_summed_keys<T> + 1;
    std::vector<T> column(4 * key_count);
    // Each key 0.5 + k occurs four times, so no row count lets the keys be codes.
    for (std::size_t row = 0; row < column.size(); ++row) column[row] = T(0.5) + T(row % key_count);
    const std::vector<T> target = order_sensitive_targets<T>(column.size());
    EXPECT_FALSE(key_sums(as_vector(column), as_vector(target), column.size()).has_value());
    EXPECT_FALSE(key_sums(as_vector(column), as_vector(target), column.size(), 3).has_value());
    // With a row count of 3, only three keys are seen, which is under the limit, so sums are
    // returned.
    EXPECT_TRUE(key_sums(as_vector(column), as_vector(target), 3, 3).has_value());

    WorkerPool pool(2);
    const TargetStatistics<T> statistics{T(1), 1, T(0.5)};
    const auto encoder = ColumnTargetEncoder<T>::fit(pool, as_vector(column), as_vector(target), statistics);
    expect_grouping_encodings(pool, column, target, statistics, encoder);
}

}  // namespace
}  // namespace target_encoder
