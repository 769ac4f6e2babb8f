/*
 * Checks group_rows, which splits a float column into each category's rows and picks one of
 * several paths: counting by code, hashing or radix sorting. Each case is compared with a plain
 * std::map grouping. Two rows_by_key overloads turn the two result forms held in
 * ColumnGrouping::runs into that same map, so any path's output can be compared with the direct
 * computation. Further tests pin first_keys_rule_out_codes, check that targets travel with their
 * rows, and check that group_by_hash asked for 8-bit category numbers still keeps up to 100,000
 * keys apart.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <map>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "as_vector.hpp"
#include "target_encoder/grouping.hpp"
#include "target_encoder/hash_grouping.hpp"
#include "target_encoder/strided.hpp"

namespace target_encoder {
namespace {

using Widths = testing::Types<float, double>;

// Both the expected and the grouped maps key by sort_bits. The comparison only holds if sort_bits
// joins what the grouping joins, as nan and -nan in the "only NaN" case.
template <class T>
using RowsByKey = std::map<typename OrderedFloat<T>::Bits, std::vector<std::size_t>>;

// Every category's rows in row order, computed the plain way.
template <class T>
RowsByKey<T> rows_by_key(const std::vector<T>& column) {
    RowsByKey<T> rows;
    // Rows are visited in ascending order, so each list is in row order, which is the order every
    // path must reproduce.
    for (std::size_t row = 0; row < column.size(); ++row) rows[OrderedFloat<T>{column[row]}.sort_bits()].push_back(row);
    return rows;
}

// Counting results are indexed by bucket, where a bucket is a code's position in the range.
template <class T>
RowsByKey<T> rows_by_key(const CodeRuns<std::size_t>& grouped) {
    RowsByKey<T> rows;
    for (std::size_t bucket = 0; bucket < grouped.runs.run_count(); ++bucket) {
        const auto values = grouped.runs.values_of(bucket);
        // An empty bucket is a code inside the range that no row has, such as 2 in a column of 1s
        // and 3s. The reference map has no entry for it, so it is skipped.
        if (values.empty()) continue;
        // The bucket one past the last code, index range.span, holds the NaN rows.
        const T key = bucket == grouped.range.span ? std::numeric_limits<T>::quiet_NaN()
                                                   : grouped.range.template key_of<T>(bucket);
        rows[OrderedFloat<T>{key}.sort_bits()].assign(values.begin(), values.end());
    }
    return rows;
}

// Keyed results must have one non-empty run per distinct key. A false from try_emplace means a key
// came back in two runs.
template <class T>
RowsByKey<T> rows_by_key(const KeyedRuns<T, std::size_t>& grouped) {
    RowsByKey<T> rows;
    for (std::size_t run = 0; run < grouped.runs.run_count(); ++run) {
        const auto values = grouped.runs.values_of(run);
        EXPECT_FALSE(values.empty()) << "run " << run;
        const bool fresh = rows.try_emplace(grouped.keys[run].sort_bits(), values.begin(), values.end()).second;
        EXPECT_TRUE(fresh) << "key " << grouped.keys[run].value << " has two runs";
    }
    return rows;
}

// Takes a plain function pointer, which captureless lambdas convert to.
template <class T>
std::vector<T> generated(std::size_t rows, T (*key_of)(std::size_t)) {
    std::vector<T> column(rows);
    for (std::size_t row = 0; row < rows; ++row) column[row] = key_of(row);
    return column;
}

template <class T>
class Grouping : public testing::Test {};
TYPED_TEST_SUITE(Grouping, Widths);

// Each path is taken by the columns it is meant for, and every path gives
// each category's rows in row order.
TYPED_TEST(Grouping, TakesThePathMeantForTheColumnAndKeepsRowOrder) {
    using T = TypeParam;
    const T nan = std::numeric_limits<T>::quiet_NaN();
    struct Case {
        std::string name;
        std::vector<T> column;
        GroupingPath path;
    };
    // The same shapes near a limit take different paths. {0, 2^17, 0} is all integers but spans
    // far more codes than its 3 rows, so it hashes. Distinct fractions are hashed at 1000 rows but
    // radix-sorted at 2000.
    const std::vector<Case> cases = {
        {"a few codes", {3, 1, 2, 1, 3, 3}, GroupingPath::counting_by_row_chunks},
        {"codes with NaN and a negative zero", {nan, 0, T(-0.0), -2, nan, 0}, GroupingPath::counting_by_row_chunks},
        {"only NaN", {nan, -nan, nan}, GroupingPath::counting_by_row_chunks},
        {"long column of a few codes", generated<T>(1 << 18, [](std::size_t row) { return T(row * 7 % 5); }),
         GroupingPath::counting_by_row_chunks},
        {"long column of about as many codes as rows",
         generated<T>(1 << 17, [](std::size_t row) { return T(row * 7 % (1 << 17)); }),
         GroupingPath::counting_by_bucket_ranges},
        {"a fraction between whole bounds", {1, T(2.5), 3, 1}, GroupingPath::hashing},
        {"codes sparser than the rows", {0, T(1 << 17), 0}, GroupingPath::hashing},
        {"a few fractions", generated<T>(2000, [](std::size_t row) { return T(row % 3) + T(0.5); }),
         GroupingPath::hashing},
        {"distinct fractions", generated<T>(2000, [](std::size_t row) { return T(row) + T(0.5); }),
         GroupingPath::radix_sort},
        {"distinct sparse codes with NaN",
         generated<T>(
             2000,
             [](std::size_t row) { return row % 100 == 7 ? std::numeric_limits<T>::quiet_NaN() : T(row) * 1000; }),
         GroupingPath::radix_sort},
        {"distinct fractions, but too few rows to tell",
         generated<T>(1000, [](std::size_t row) { return T(row) + T(0.5); }), GroupingPath::hashing},
    };
    // Two workers, so the paths that split work over the pool actually run it in pieces.
    WorkerPool pool(2);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // RowIndices{} makes each grouped value its row's index, so the runs can be compared with
        // row lists.
        const ColumnGrouping<T, std::size_t> grouping =
            group_rows(pool, as_vector(c.column), RowIndices{}, c.column.size());
        EXPECT_EQ(grouping.path, c.path);
        // std::visit dispatches on whichever result form the chosen path produced.
        const RowsByKey<T> rows =
            std::visit([](const auto& grouped) { return rows_by_key<T>(grouped); }, grouping.runs);
        EXPECT_EQ(rows, rows_by_key(c.column));
    }
}

// Only a column that no path by code could take skips finding its range;
// the margin keeps a spread at the limit from being judged by rounding.
TYPED_TEST(Grouping, SkipsTheRangeOnlyOfKeysNoCodePathTakes) {
    using T = TypeParam;
    const T nan = std::numeric_limits<T>::quiet_NaN();
    struct Case {
        std::string name;
        std::vector<T> column;
        bool skipped;
    };
    const std::vector<Case> cases = {
        {"a few codes", {3, 1, 2, 1}, false},
        {"codes, NaN and a negative zero", {3, nan, T(-0.0), 1}, false},
        {"only NaN", {nan, nan}, false},
        {"no rows", {}, false},
        {"codes sparser than the rows, within the margin", {0, T(1 << 17), 0}, false},
        {"codes sparser than the rows, beyond the margin", {0, T(1 << 18), 0}, true},
        {"sparse IDs", {T(1e12), 5, nan, T(3e15)}, true},
        {"a fraction", {1, 2, T(2.5), 1}, true},
        {"the smallest subnormal", {0, std::numeric_limits<T>::denorm_min()}, true},
        {"an infinity", {1, std::numeric_limits<T>::infinity()}, true},
        {"a wide key after the first rows",
         generated<T>(200, [](std::size_t row) { return row == 100 ? T(1e12) : T(row % 3); }), false},
        {"a fraction after the first rows",
         generated<T>(200, [](std::size_t row) { return row == 100 ? T(0.5) : T(row % 3); }), false},
        {"a long column of codes as wide as its rows",
         generated<T>(1 << 20, [](std::size_t row) { return T(row * 7 % (1 << 20)); }), false},
    };
    WorkerPool pool(2);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The second argument is the row count, which the check uses along with the keys.
        const bool skipped = first_keys_rule_out_codes(as_vector(c.column), c.column.size());
        EXPECT_EQ(skipped, c.skipped);
        // Only skipped columns are grouped here, to show that a skip never lands on a counting
        // path.
        if (!skipped) continue;
        const ColumnGrouping<T, std::size_t> grouping =
            group_rows(pool, as_vector(c.column), RowIndices{}, c.column.size());
        EXPECT_NE(grouping.path, GroupingPath::counting_by_row_chunks);
        EXPECT_NE(grouping.path, GroupingPath::counting_by_bucket_ranges);
    }
}

TYPED_TEST(Grouping, CarriesTheTargetAlongsideEachRow) {
    using T = TypeParam;
    // Fractions force hashing. Runs are numbered by first appearance, so 2.5 (row 0) is run 0 with
    // targets 10 and 30.
    const std::vector<T> column{T(2.5), 1, T(2.5), 1};
    const std::vector<T> target{10, 20, 30, 40};
    WorkerPool pool(1);
    const auto grouping = group_rows(pool, as_vector(column), as_vector(target), column.size());
    ASSERT_EQ(grouping.path, GroupingPath::hashing);
    const auto& grouped = std::get<KeyedRuns<T, T>>(grouping.runs);
    ASSERT_EQ(grouped.runs.run_count(), 2U);
    EXPECT_EQ(grouped.keys[0].value, T(2.5));
    EXPECT_EQ(std::vector<T>(grouped.runs.values_of(0).begin(), grouped.runs.values_of(0).end()),
              (std::vector<T>{10, 30}));
    EXPECT_EQ(std::vector<T>(grouped.runs.values_of(1).begin(), grouped.runs.values_of(1).end()),
              (std::vector<T>{20, 40}));
}

// More distinct keys than a narrow category number can count: the grouping
// must number them in a wider type rather than wrap.
TYPED_TEST(Grouping, HashingNeverWrapsItsCategoryNumbers) {
    using T = TypeParam;
    WorkerPool pool(2);
    struct Case {
        std::size_t rows;
        std::size_t rows_per_key;
    };
    // Each case has rows / rows_per_key keys: 256, 300 and 100,000, so every one but the first has
    // more keys than 8 bits can number.
    for (const Case c : {Case{256, 1}, Case{600, 2}, Case{200'000, 2}}) {
        SCOPED_TRACE(testing::Message() << c.rows << " rows, " << c.rows / c.rows_per_key << " keys");
        std::vector<T> column(c.rows);
        // 7919 is prime and divides none of these row counts, so row * 7919 % rows is a
        // permutation. Each key therefore occurs exactly rows_per_key times, scattered. For 600
        // rows, row 1 gives 7919 % 600 = 119, then 119 / 2 = 59, plus 0.5 makes 59.5. The 0.5
        // keeps keys off integer codes.
        for (std::size_t row = 0; row < c.rows; ++row) column[row] = T((row * 7919) % c.rows / c.rows_per_key) + T(0.5);
        // The std::uint8_t argument asks for 8-bit category numbers. The result must still match
        // the plain grouping key for key.
        const auto grouped = group_by_hash<std::uint8_t>(pool, as_vector(column), RowIndices{}, c.rows);
        EXPECT_EQ(rows_by_key<T>(grouped), rows_by_key(column));
    }
}

}  // namespace
}  // namespace target_encoder
