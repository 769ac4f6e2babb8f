/*
 * Checks the target encoder bit for bit. Each category's encoding is compared by its exact bits,
 * either with worked numbers or with blend_encoding applied to that category's targets in row
 * order, so a change in the order of summation shows. Single columns are fitted with
 * ColumnTargetEncoder and whole matrices with MatrixEncoder, which fills in the target mean when
 * the statistics lack one and reaches its worker pool through a callable. Fixtures vary pool size,
 * key memory, strides and matrix width, and compare each result with a row-major or single-column
 * reference. Aborts are caught as Abort exceptions and checked by their message.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <cstdint>
#include <iomanip>
#include <limits>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "as_vector.hpp"
#include "target_encoder/abort.hpp"
#include "target_encoder/column_target_encoder.hpp"
#include "target_encoder/global_pool.hpp"
#include "target_encoder/matrix_encoder.hpp"
#include "target_encoder/strided.hpp"

namespace target_encoder {
namespace {

// Compares the integer bits of OrderedFloat's Bits type, so 0.0 and -0.0 differ and a NaN matches
// only a NaN with the same bits, where == would call both NaNs unequal and both zeros equal.
template <class T>
testing::AssertionResult same_bits(T actual, T expected) {
    using Bits = typename OrderedFloat<T>::Bits;
    if (std::bit_cast<Bits>(actual) == std::bit_cast<Bits>(expected)) return testing::AssertionSuccess();
    // max_digits10 digits are enough to tell any two distinct finite values of T apart in the
    // failure message.
    return testing::AssertionFailure() << std::setprecision(std::numeric_limits<T>::max_digits10) << actual
                                       << " is not bit for bit " << expected;
}

template <class T>
testing::AssertionResult same_cells(const std::vector<T>& actual, const std::vector<T>& expected) {
    // A size mismatch is reported before any cell is read, so the loop below never reads past
    // either vector.
    if (actual.size() != expected.size()) {
        return testing::AssertionFailure() << actual.size() << " cells instead of " << expected.size();
    }
    for (std::size_t index = 0; index < actual.size(); ++index) {
        // Stops at the first differing cell and prefixes same_bits' message with that cell's
        // index.
        if (const auto same = same_bits(actual[index], expected[index]); !same) {
            return testing::AssertionFailure() << "cell " << index << ": " << same.message();
        }
    }
    return testing::AssertionSuccess();
}

template <class Cell>
StridedMatrix<Cell> row_major(Cell* cells, std::size_t rows, std::size_t cols) {
    // Row stride cols and column stride 1, so cell (r, c) lies at cells[r * cols + c], the layout
    // the tests' flat vectors use.
    return {cells, rows, cols, static_cast<std::ptrdiff_t>(cols), 1};
}

// The message of the Abort that `work` ends in, if it ends in one. The
// report an abort writes to standard error is kept out of the test output.
template <class Work>
std::optional<std::string> abort_message_of(Work&& work) {
    // Capture must be ended on every exit, so each path below calls GetCapturedStderr once,
    // including the rethrow of any exception that is not an Abort.
    testing::internal::CaptureStderr();
    // Stays empty when work returns normally, so a caller comparing the result with a message
    // string sees a failure, not a match.
    std::optional<std::string> message;
    try {
        work();
    } catch (const Abort& abort) {
        message = abort.message();
    } catch (...) {
        testing::internal::GetCapturedStderr();
        throw;
    }
    testing::internal::GetCapturedStderr();
    return message;
}

using Widths = testing::Types<float, double>;

// Column [1, 1, 2, 3, 3, 3] against target [1, 1, 0, 0, 0, 1]: category 1
// has targets 1, 1; category 2 the single 0; category 3 has 0, 0, 1; the
// target mean is 0.5.
template <class T>
struct WorkedCase {
    // Passed as TargetStatistics' smoothing; the double table includes -1, for which the encoder
    // is still expected to give exact values.
    T smoothing;
    std::uint64_t min_samples_leaf;
    // Expected encodings of categories 1, 2 and 3. Category 2 has a single row and encodes to
    // exactly the target mean 0.5 in every listed case.
    T category_1;
    T category_2;
    T category_3;
};

// Declared only; each width supplies its own table because the expected bits are the ones computed
// in that width.
template <class T>
std::vector<WorkedCase<T>> worked_cases();

template <>
std::vector<WorkedCase<double>> worked_cases() {
    // Raising min_samples_leaf from 1 to 2 moves category 1 to exactly 0.75, and smoothing -1
    // mirrors category 1 about the mean: 0.5 + (1 - 0.8655292893150024) = 0.6344707106849976.
    return {
        {1, 1, 0.8655292893150024, 0.5, 0.3532004870036863},
        {1, 2, 0.75, 0.5, 0.37815690356166587},
        {10, 1, 0.76248959373947, 0.5, 0.40836100044792034},
        {-1, 1, 0.6344707106849976, 0.5, 0.48013284632964703},
    };
}

template <>
std::vector<WorkedCase<float>> worked_cases() {
    // Float keeps two cases; its expected values differ from the double ones in the last digits.
    return {
        {1, 1, 0.8655293f, 0.5f, 0.3532005f},
        {10, 1, 0.76248956f, 0.5f, 0.40836102f},
    };
}

template <class T>
class WorkedExample : public testing::Test {
protected:
    // Six rows, so the as_vector views over these members cover the whole worked column and
    // target.
    const std::vector<T> column{1, 1, 2, 3, 3, 3};
    const std::vector<T> target{1, 1, 0, 0, 0, 1};
};

TYPED_TEST_SUITE(WorkedExample, Widths);

TYPED_TEST(WorkedExample, ColumnFitEncodesEachCategory) {
    // The pool is passed directly, since ColumnTargetEncoder::fit takes the pool itself rather
    // than a callable.
    WorkerPool pool(2);
    for (const auto& c : worked_cases<TypeParam>()) {
        SCOPED_TRACE(testing::Message() << "smoothing " << c.smoothing << ", min_samples_leaf " << c.min_samples_leaf);
        // The target mean is supplied as 0.5, the mean of the six targets, so this fit does not
        // need to compute it.
        const TargetStatistics<TypeParam> statistics{c.smoothing, c.min_samples_leaf, TypeParam(0.5)};
        const auto encoder =
            ColumnTargetEncoder<TypeParam>::fit(pool, as_vector(this->column), as_vector(this->target), statistics);
        // Three distinct keys give three categories.
        EXPECT_EQ(encoder.category_count(), 3U);
        const std::pair<TypeParam, TypeParam> expected[] = {{1, c.category_1}, {2, c.category_2}, {3, c.category_3}};
        for (const auto& [key, encoding] : expected) {
            // encode returns a pointer to the stored encoding, or null for a key not seen in
            // fitting.
            const TypeParam* found = encoder.encode(OrderedFloat<TypeParam>{key});
            ASSERT_NE(found, nullptr) << key;
            EXPECT_TRUE(same_bits(*found, encoding)) << "category " << key;
        }
    }
}

TYPED_TEST(WorkedExample, MatrixFitFindsTheTargetMeanAndTransformEncodesEveryRow) {
    for (const auto& c : worked_cases<TypeParam>()) {
        SCOPED_TRACE(testing::Message() << "smoothing " << c.smoothing << ", min_samples_leaf " << c.min_samples_leaf);
        // Not const: MatrixEncoder::fit fills target_mean in place when it is absent, and the
        // assertions below read it back.
        TargetStatistics<TypeParam> statistics{c.smoothing, c.min_samples_leaf, std::nullopt};
        const auto encoder =
            MatrixEncoder<TypeParam>::fit(row_major(this->column.data(), 6, 1), as_vector(this->target), statistics,
                                          []() -> WorkerPool& { return global_pool(worker_pool::SizeEnvironment{}); });
        ASSERT_TRUE(statistics.target_mean.has_value());
        EXPECT_TRUE(same_bits(*statistics.target_mean, TypeParam(0.5)));
        EXPECT_EQ(encoder.column_count(), 1U);
        // transform writes encodings over the keys, so it works on a copy of the column.
        std::vector<TypeParam> cells = this->column;
        encoder.transform(row_major(cells.data(), 6, 1));
        // Each row becomes its own category's encoding: rows 0 and 1 take category 1, row 2 takes
        // category 2, and rows 3 to 5 take category 3.
        EXPECT_TRUE(
            same_cells(cells, {c.category_1, c.category_1, c.category_2, c.category_3, c.category_3, c.category_3}));
    }
}

TEST(ColumnTargetEncoder, PairsRowsWithTargetsUpToTheShorterOfTheTwo) {
    // Expected encodings from the first double worked case: smoothing 1, min_samples_leaf 1 and
    // mean 0.5.
    constexpr double category_1 = 0.8655292893150024;
    constexpr double category_3 = 0.3532004870036863;
    const struct {
        const char* name;
        std::vector<double> column;
        std::vector<double> target;
        // Each key with its expected encoding, or nullopt where encode must return null.
        std::vector<std::pair<double, std::optional<double>>> encodings;
    } cases[] = {
        {"column longer",
         {1, 1, 2, 3, 3, 3, 9, 9},
         {1, 1, 0, 0, 0, 1},
         {{1, category_1}, {2, 0.5}, {3, category_3}, {9, std::nullopt}}},
        {"target longer", {1, 1, 2}, {1, 1, 0, 0, 0, 1}, {{1, category_1}, {2, 0.5}, {3, std::nullopt}}},
        {"empty column", {}, {1, 1, 0}, {{1, std::nullopt}}},
        {"empty target", {1, 2}, {}, {{1, std::nullopt}, {2, std::nullopt}}},
    };
    WorkerPool pool(2);
    // A fixed mean of 0.5 keeps the expected encodings the same whichever rows end up paired.
    const TargetStatistics<double> statistics{1, 1, 0.5};
    // Only the first min(column, target) rows are paired. In "column longer" the two rows of key 9
    // have no target, so 9 never becomes a category. In "target longer" only rows 1, 1, 2 count,
    // so key 3 is absent. Either vector being empty gives no categories.
    for (const auto& [name, column, target, encodings] : cases) {
        SCOPED_TRACE(name);
        const auto encoder = ColumnTargetEncoder<double>::fit(pool, as_vector(column), as_vector(target), statistics);
        for (const auto& [key, encoding] : encodings) {
            const double* found = encoder.encode(OrderedFloat<double>{key});
            if (!encoding) {
                EXPECT_EQ(found, nullptr) << "category " << key;
            } else if (found == nullptr) {
                ADD_FAILURE() << "category " << key << " not found";
            } else {
                EXPECT_TRUE(same_bits(*found, *encoding)) << "category " << key;
            }
        }
    }
}

// A named column and whether it takes the path a test checks for.
struct ColumnCase {
    const char* name;
    std::vector<double> column;
    // The expected outcome of the path check: holds_categories_inline in one test, code_sums
    // having a value in another.
    bool takes_path;
};

TEST(ColumnTargetEncoder, KeepsAFewCategoriesOfAShortColumnInline) {
    // Cycles the keys over the rows: row r takes keys[r % keys.size()], so every key appears and
    // the last row holds keys[(rows - 1) % size].
    const auto repeated = [](std::vector<double> keys, std::size_t rows) {
        std::vector<double> column(rows);
        for (std::size_t row = 0; row < rows; ++row) column[row] = keys[row % keys.size()];
        return column;
    };
    const double nan = std::numeric_limits<double>::quiet_NaN();
    // These cases bound the inline table. Four keys stay inline at 1024 rows. One key at 1025
    // rows, five keys, or a fifth key appearing only in the last of 100 rows do not. So the check
    // reads every row and limits the row count as well as the category count.
    const ColumnCase cases[] = {
        {"four categories, NaN and both zeros", repeated({nan, 0.0, -0.0, 2.5, 7.0}, 40), true},
        {"four categories in 1024 rows", repeated({1, 2, 3, 4}, 1024), true},
        {"one category in 1025 rows", repeated({1}, 1025), false},
        {"five categories", repeated({1, 2, 3, 4, 5}, 10), false},
        {"a fifth category in the last row",
         [&] {
             std::vector<double> column = repeated({1, 2, 3, 4}, 100);
             // Row 99 would hold key 4 (99 % 4 = 3); it becomes 5.
             column.back() = 5;
             return column;
         }(),
         false},
    };
    WorkerPool pool(2);
    const TargetStatistics<double> statistics{1, 1, 0.5};
    for (const auto& [name, column, inline_table] : cases) {
        SCOPED_TRACE(name);
        // All targets are 1.0; only which table holds the categories is checked here.
        const std::vector<double> target(column.size(), 1.0);
        const auto encoder = ColumnTargetEncoder<double>::fit(pool, as_vector(column), as_vector(target), statistics);
        EXPECT_EQ(encoder.holds_categories_inline(), inline_table);
    }
}

// Codes are summed as the rows come when their sums stay in cache and are
// no more than the rows; otherwise, or when a key between whole bounds turns
// out not to be whole, the rows are grouped. Either way each category's
// targets are summed in row order.
TEST(ColumnTargetEncoder, StreamsTheSumsOfCodesThatStayInCache) {
    // Codes start at -5 in every call; only the span and the row count vary.
    const auto streamed = [](std::size_t span, std::size_t rows) {
        return streams_code_sums<double>(CodeRange{-5, span}, rows);
    };
    // A span of n needs at least n + 1 rows: 0 with 1 row and 10 with 11 rows stream, while 10
    // with 10 rows does not.
    EXPECT_TRUE(streamed(0, 1));
    EXPECT_TRUE(streamed(10, 11));
    EXPECT_FALSE(streamed(10, 10));
    // With a million rows the row bound is met, so the cache bound decides: a span of 5000 doubles
    // streams and 1 << 14 does not, while float streams 1 << 13.
    EXPECT_TRUE(streamed(5000, 1 << 20));
    EXPECT_FALSE(streamed(1 << 14, 1 << 20));
    EXPECT_TRUE(streams_code_sums<float>(CodeRange{0, 1 << 13}, 1 << 20));

    const double nan = std::numeric_limits<double>::quiet_NaN();
    // The two columns differ only in rows 1 and 15, which hold 0.5 in the second. Its whole bounds
    // are still -1 and 2, so code_range succeeds, but code_sums meets the fraction and gives up,
    // sending the rows to grouping.
    const ColumnCase cases[] = {
        {"codes, NaN and both zeros", {2, nan, 0, -0.0, 2, 2, 2, 2, 2, 2, 2, 2, 2, -1, nan, 0, 1, 2}, true},
        {"a fraction between whole bounds", {2, 0.5, 0, -0.0, 2, 2, 2, 2, 2, 2, 2, 2, 2, -1, nan, 0.5, 1, 2}, false},
    };
    WorkerPool pool(2);
    const TargetStatistics<double> statistics{1, 1, 0.25};
    for (const auto& [name, column, summed] : cases) {
        SCOPED_TRACE(name);
        // Targets whose sum depends on the order they are added in.
        std::vector<double> target(column.size());
        // Every third row adds 1e17, where doubles are 16 apart, so the small values 0.1 * row are
        // partly rounded away and the total depends on the order of addition.
        for (std::size_t row = 0; row < target.size(); ++row) target[row] = row % 3 == 0 ? 1e17 : 0.1 * double(row);
        // The range is taken over all rows and must exist for both columns, since both have whole
        // bounds.
        const auto range = code_range(pool, as_vector(column), column.size());
        ASSERT_TRUE(range.has_value());
        // Checks which path each column takes, then checks below that both paths give the same
        // encodings.
        EXPECT_EQ(code_sums(as_vector(column), as_vector(target), column.size(), *range).has_value(), summed);
        const auto encoder = ColumnTargetEncoder<double>::fit(pool, as_vector(column), as_vector(target), statistics);
        std::map<OrderedFloat<double>, std::vector<double>> targets_of;
        // Groups by OrderedFloat, so the reference splits categories exactly as the encoder's key
        // type does, and keeps each category's targets in row order.
        for (std::size_t row = 0; row < column.size(); ++row) targets_of[{column[row]}].push_back(target[row]);
        EXPECT_EQ(encoder.category_count(), targets_of.size());
        for (const auto& [key, targets] : targets_of) {
            const double* found = encoder.encode(key);
            ASSERT_NE(found, nullptr) << key.value;
            // Must match blend_encoding over those targets bit for bit, which with these targets
            // holds only if the encoder sums in row order.
            EXPECT_TRUE(same_bits(*found, blend_encoding(std::span<const double>(targets), statistics))) << key.value;
        }
    }
}

// Keys another thread writes while a fit reads them may leave the range
// found before: such a key is a misfit, summed nowhere past the buckets.
TEST(ColumnTargetEncoder, CodeSumsTakeAKeyOutsideTheirRangeForAMisfit) {
    // Covers keys -1, 0 and 1 in three buckets, with NaN's bucket just past them where key 2 would
    // go.
    const CodeRange range{-1, 3};
    const struct {
        const char* name;
        double key;
    } cases[] = {
        {"one past the last bucket, where NaN's is", 2},
        {"far past the last bucket", 1e6},
        {"below the first bucket", -2},
        {"far below the first bucket", -1e15},
        {"beyond any 64-bit integer", 1e300},
        {"-infinity", -std::numeric_limits<double>::infinity()},
    };
    for (const auto& [name, key] : cases) {
        SCOPED_TRACE(name);
        // Every other key lies within the range; only the case key in row 3 can fall outside it.
        const std::vector<double> column = {0, 1, -1, key, std::numeric_limits<double>::quiet_NaN(), 1};
        const std::vector<double> target(column.size(), 1.0);
        // Any out-of-range key, including one too large for an integer or -infinity, makes
        // code_sums return no sums rather than index outside its buckets.
        EXPECT_FALSE(code_sums(as_vector(column), as_vector(target), column.size(), range).has_value());
    }
    const std::vector<double> within = {0, 1, -1, std::numeric_limits<double>::quiet_NaN()};
    // The same range over only in-range keys and NaN does give sums; the column doubles as its own
    // target.
    EXPECT_TRUE(code_sums(as_vector(within), as_vector(within), within.size(), range).has_value());
}

TEST(ColumnTargetEncoder, AbortsWithoutATargetMean) {
    WorkerPool pool(2);
    // No target mean: ColumnTargetEncoder::fit does not compute one, unlike MatrixEncoder::fit.
    const TargetStatistics<double> statistics{1, 1, std::nullopt};
    const std::vector<double> target = {1, 0, 1};
    // A one-row and a three-row column must each abort with the same message.
    for (const std::vector<double>& column : {std::vector<double>{1}, std::vector<double>{1, 2, 2}}) {
        SCOPED_TRACE(column.size());
        EXPECT_EQ(abort_message_of([&] {
                      ColumnTargetEncoder<double>::fit(pool, as_vector(column), as_vector(target), statistics);
                  }),
                  "Target statistics were not computed prior to encoding computation");
    }
}

TEST(MatrixEncoder, EmptyTargetAbortsBeforeAskingForThePool) {
    WorkerPool pool(1);
    const std::vector<double> column = {1, 2, 3};
    const std::vector<double> target;
    TargetStatistics<double> statistics{1, 1, std::nullopt};
    // Records whether fit called the pool getter; the empty target must abort before that call.
    bool pool_asked = false;
    EXPECT_EQ(abort_message_of([&] {
                  MatrixEncoder<double>::fit(row_major(column.data(), 3, 1), as_vector(target), statistics,
                                             [&]() -> WorkerPool& {
                                                 pool_asked = true;
                                                 return pool;
                                             });
              }),
              absent_value_message);
    // The pool is asked for only after the target has been checked.
    EXPECT_FALSE(pool_asked);
}

// Fitted on three columns; column c holds the keys 10c and 10c + 1.
class ThreeColumnEncoder : public testing::Test {
protected:
    // Four rows of three columns, row-major: rows 0 and 2 are 0, 10, 20, and rows 1 and 3 are 1,
    // 11, 21.
    std::vector<double> training = {0, 10, 20, 1, 11, 21, 0, 10, 20, 1, 11, 21};
    const std::vector<double> target = {1, 0, 1, 1};
    // Declared before encoder, because members are initialized in declaration order and encoder's
    // initializer reads training, target, statistics and pool.
    WorkerPool pool{2};
    TargetStatistics<double> statistics{1, 1, std::nullopt};
    // Fitted once per test; statistics receives the target mean of {1, 0, 1, 1}, which is 0.75,
    // from this fit.
    const MatrixEncoder<double> encoder = MatrixEncoder<double>::fit(
        row_major(training.data(), 4, 3), as_vector(target), statistics, [this]() -> WorkerPool& { return pool; });
};

TEST_F(ThreeColumnEncoder, TransformRejectsWhatItWasNotFittedOn) {
    constexpr double nan = std::numeric_limits<double>::quiet_NaN();
    // The message for a column beyond the three that were fitted.
    const std::string extra_column = "index out of bounds: the len is 3 but the index is 3";
    const struct {
        const char* name;
        std::size_t rows;
        std::size_t cols;
        std::vector<double> cells;
        std::string message;
    } cases[] = {
        {"extra column without rows", 0, 4, {}, extra_column},
        {"extra column with rows", 1, 4, {0, 10, 20, 30}, extra_column},
        {"unseen key and an extra column", 1, 4, {0, 10, 22, 30}, absent_value_message},
        {"unseen key", 1, 3, {0, 10, 22}, absent_value_message},
        {"key of another column", 1, 3, {0, 20, 20}, absent_value_message},
        {"NaN never seen", 1, 3, {0, 10, nan}, absent_value_message},
    };
    // These cases fix the order of the checks. A fourth column aborts even with no rows, but an
    // unseen key in column 2 of the same row is reported first. Key 20 in column 1 is unseen
    // because each column has its own categories, and an unseen NaN is rejected like any other
    // key.
    for (const auto& [name, rows, cols, cells, message] : cases) {
        SCOPED_TRACE(name);
        std::vector<double> data = cells;
        // data is a fresh copy for each case, since transform may write some cells before it
        // aborts.
        EXPECT_EQ(abort_message_of([&] { encoder.transform(row_major(data.data(), rows, cols)); }), message);
    }
}

TEST_F(ThreeColumnEncoder, TransformAcceptsFewerColumns) {
    std::vector<double> all_columns = training;
    // Reference: the full three-column transform.
    encoder.transform(row_major(all_columns.data(), 4, 3));
    std::vector<double> two_columns = {0, 10, 1, 11, 0, 10, 1, 11};
    // Two columns are taken as the first two fitted columns and must encode exactly as those
    // columns do in the full transform.
    encoder.transform(row_major(two_columns.data(), 4, 2));
    for (std::size_t row = 0; row < 4; ++row) {
        for (std::size_t col = 0; col < 2; ++col) {
            EXPECT_TRUE(same_bits(two_columns[row * 2 + col], all_columns[row * 3 + col])) << row << ", " << col;
        }
    }
    std::vector<double> no_columns;
    // Zero columns over four rows must pass without an abort.
    encoder.transform(row_major(no_columns.data(), 4, 0));
}

TEST_F(ThreeColumnEncoder, TransformIntoAnotherMatrixLeavesTheKeysAlone) {
    std::vector<double> in_place = training;
    encoder.transform(row_major(in_place.data(), 4, 3));
    const std::vector<double> keys = training;
    // Filled with -1, so a cell that transform leaves unwritten would show up in the comparison.
    std::vector<double> encoded(keys.size(), -1);
    // The two-argument transform reads the keys from the first matrix and writes the encodings to
    // the second.
    encoder.transform(row_major(keys.data(), 4, 3), row_major(encoded.data(), 4, 3));
    EXPECT_TRUE(same_cells(encoded, in_place));
    // The source keys must stay as they were.
    EXPECT_TRUE(same_cells(keys, training));
}

// A matrix long enough that a column's rows are grouped on several threads,
// with targets whose sums depend on their order: scrambled small values with
// huge ones of either sign at about every thirteenth row. Column 0 has NaNs, zeros of both signs and the
// infinities as keys; column 1 a few large categories and three single-row
// ones; column 2 about a thousand categories; column 3 starts with distinct
// keys of both signs (so it is grouped by sorting) and goes on with nine
// large categories, two of which also occur once among the distinct keys.
// Columns 4 to 6 hold whole numbers, which are grouped by indexing: small
// codes with NaNs and negative zeros; codes too sparse for a table indexed
// by them; about three rows for each of rows / 3 codes.
template <class T>
class LargeMatrix : public testing::Test {
protected:
    using Key = OrderedFloat<T>;
    // 2^17 + 4321 = 135393 rows.
    static constexpr std::size_t rows = (1 << 17) + 4321;
    static constexpr std::size_t cols = 7;

    static T key_of(std::size_t row, std::size_t col) {
        using Limits = std::numeric_limits<T>;
        // Nine special keys: both NaNs, both zeros, both infinities, and the finite values 1.5,
        // -3.5 and 2.
        const T special[] = {Limits::quiet_NaN(),
                             -Limits::quiet_NaN(),
                             T(0),
                             T(-0.0),
                             -Limits::infinity(),
                             Limits::infinity(),
                             T(1.5),
                             T(-3.5),
                             T(2)};
        switch (col) {
            case 0:
                // Column 0 uses only the first seven specials: the NaNs, zeros, infinities and
                // 1.5.
                return special[row % 7];
            case 1:
                // The last three rows hold their own row numbers, each a single-row category far
                // from the 13 keys 100 to 112 used by the other rows.
                return row + 3 >= rows ? static_cast<T>(row) : static_cast<T>(100 + row * 7 % 13);
            case 2:
                // Up to 997 keys, from -1196 to -200.
                return -static_cast<T>(row * 2654435761U % 997) - T(200);
            case 3:
                // In the first half the key is row / 2 with alternating sign, so keys are
                // distinct. Row 0 gives 0, row 4 gives 2 and row 7 gives -3.5, values that the
                // second half's specials repeat.
                if (row < rows / 2) return static_cast<T>(row) * (row % 2 == 0 ? T(0.5) : T(-0.5));
                return special[row % 9];
            case 4:
                if (row % 11 < 2) return special[row % 11];
                // One row in eleven holds -0.0 and two hold NaNs; the rest hold whole numbers from
                // -18 to 18.
                return row % 11 == 2 ? T(-0.0) : static_cast<T>(row % 37) - T(18);
            case 5:
                // Fifty codes: 0, 2000, ..., 98000.
                return static_cast<T>(row % 50 * 2000);
            default:
                // Codes below rows / 3 = 45131.
                return static_cast<T>(row * 7919 % (rows / 3));
        }
    }

    static T target_of(std::size_t row) {
        // 2 / epsilon is 2^53 for double and 2^24 for float; at that size neighbouring values are
        // 2 apart.
        const T huge = T(2) / std::numeric_limits<T>::epsilon();
        const auto scrambled = static_cast<std::uint32_t>(row * 2654435761U);
        // Rows whose scrambled value is a multiple of 13 get the huge value, with its sign set by
        // parity.
        if (scrambled % 13 == 0) return scrambled % 2 == 0 ? huge : -huge;
        // Other rows get multiples of 1/64 below 64, which adding a huge value partly rounds away.
        return static_cast<T>(scrambled >> 20) / T(64);
    }

    // Fills cells row-major, so cell (row, col) is cells[row * cols + col].
    LargeMatrix() : cells(rows * cols), target(rows) {
        for (std::size_t row = 0; row < rows; ++row) {
            target[row] = target_of(row);
            for (std::size_t col = 0; col < cols; ++col) cells[row * cols + col] = key_of(row, col);
        }
    }

    // Groups each column independently of the engine and applies the
    // encoding formula to each category's targets in row order. Counts, per
    // column, the categories whose encoding would change if their targets
    // were reversed.
    std::vector<T> expected_encoding(const TargetStatistics<T>& statistics,
                                     std::vector<std::size_t>& order_sensitive) const {
        std::vector<T> encoded(cells.size());
        // order_sensitive is reset to one zero count per column.
        order_sensitive.assign(cols, 0);
        for (std::size_t col = 0; col < cols; ++col) {
            std::map<Key, std::vector<T>> targets_of;
            for (std::size_t row = 0; row < rows; ++row)
                targets_of[Key{cells[row * cols + col]}].push_back(target[row]);
            std::map<Key, T> encoding_of;
            for (auto& [key, targets] : targets_of) {
                encoding_of[key] = blend_encoding(std::span<const T>(targets), statistics);
                // The reversal happens after the row-order encoding is stored, so encoding_of
                // keeps the row-order value.
                std::reverse(targets.begin(), targets.end());
                if (!same_bits(blend_encoding(std::span<const T>(targets), statistics), encoding_of[key])) {
                    ++order_sensitive[col];
                }
            }
            for (std::size_t row = 0; row < rows; ++row) {
                // at cannot throw here, since every key of the column was inserted above.
                encoded[row * cols + col] = encoding_of.at(Key{cells[row * cols + col]});
            }
        }
        return encoded;
    }

    std::vector<T> cells;
    std::vector<T> target;
};

TYPED_TEST_SUITE(LargeMatrix, Widths);

TYPED_TEST(LargeMatrix, EveryPoolSizeEncodesEachCategoryFromItsTargetsInRowOrder) {
    using T = TypeParam;
    // min_samples_leaf 20 and no target mean, so every fit below must compute the mean itself.
    const TargetStatistics<T> fit_statistics{T(2), 20, std::nullopt};
    TargetStatistics<T> statistics = fit_statistics;
    // The reference uses the mean that mean() computes over the whole target.
    statistics.target_mean = mean(std::span<const T>(this->target));
    std::vector<std::size_t> order_sensitive;
    const std::vector<T> expected = this->expected_encoding(statistics, order_sensitive);
    for (std::size_t col = 0; col < this->cols; ++col) {
        // If a column had no order-sensitive category, a fit that summed out of order could still
        // match the reference.
        ASSERT_GT(order_sensitive[col], 0U) << "column " << col << " does not depend on the order of its targets";
    }

    // Shared keys take every path but grouping where they lie, and are grouped from a copy.
    for (const KeyMemory key_memory : {KeyMemory::fit_only, KeyMemory::shared}) {
        // Pools of 1, 2, 3 and 8 workers must give the same bits, so splitting rows across threads
        // must not change any category's order of summation.
        for (const std::size_t workers : {1U, 2U, 3U, 8U}) {
            SCOPED_TRACE(testing::Message()
                         << workers << " workers, shared keys " << (key_memory == KeyMemory::shared));
            WorkerPool pool(workers);
            // A fresh copy each time, since fit writes the target mean into it.
            TargetStatistics<T> fitted = fit_statistics;
            const auto encoder = MatrixEncoder<T>::fit(
                row_major(this->cells.data(), this->rows, this->cols), as_vector(this->target), fitted,
                [&]() -> WorkerPool& { return pool; }, key_memory);
            EXPECT_EQ(encoder.column_count(), this->cols);
            std::vector<T> encoded = this->cells;
            encoder.transform(row_major(encoded.data(), this->rows, this->cols));
            EXPECT_TRUE(same_cells(encoded, expected));
        }
    }
}

// How a logical matrix and target lie in memory.
struct Layout {
    const char* name;
    // Rows adjacent in memory (row stride 1, column stride rows) instead of columns.
    bool column_major;
    // Each reversal flag walks one axis from its far end with a negative stride.
    bool rows_reversed;
    bool cols_reversed;
    bool target_reversed;
};

class StridedLayout : public testing::TestWithParam<Layout> {
protected:
    static constexpr std::size_t rows = 5000;
    static constexpr std::size_t cols = 7;

    // target[row] is row * 5 % 4, cycling 0, 1, 2, 3. Column c holds row * (c + 3) % (c + 5) +
    // 10c, so its keys lie within 10c to 10c + c + 4 and no two columns share a key.
    StridedLayout() : cells(rows * cols), target(rows) {
        for (std::size_t row = 0; row < rows; ++row) {
            // Small whole numbers: their sums are exact in any order, so the
            // target mean is the same however the target lies in memory.
            target[row] = static_cast<double>(row * 5 % 4);
            for (std::size_t col = 0; col < cols; ++col) {
                cells[row * cols + col] = static_cast<double>(row * (col + 3) % (col + 5) + 10 * col);
            }
        }
    }

    // Fits on the matrix laid out as given and transforms it in place;
    // returns the encoded cells in row-major order.
    std::vector<double> encode(const Layout& layout) {
        // Row-major by default (row stride cols, column stride 1); column-major swaps these to 1
        // and rows.
        std::ptrdiff_t row_stride = layout.column_major ? 1 : static_cast<std::ptrdiff_t>(cols);
        std::ptrdiff_t col_stride = layout.column_major ? static_cast<std::ptrdiff_t>(rows) : 1;
        std::size_t origin = 0;
        if (layout.rows_reversed) {
            // Reversed rows start at the last row: in row-major layout the origin is 4999 * 7 =
            // 34993 and the row stride is -7.
            origin += (rows - 1) * static_cast<std::size_t>(row_stride);
            row_stride = -row_stride;
        }
        if (layout.cols_reversed) {
            origin += (cols - 1) * static_cast<std::size_t>(col_stride);
            col_stride = -col_stride;
        }
        // origin is the offset of logical cell (0, 0) within the owned storage.
        OwnedMatrix<double> matrix(rows, cols, row_stride, col_stride, origin);
        // Writes go through at(), which maps each logical cell to its place in this layout.
        const StridedMatrix<double>& view = matrix.view();
        for (std::size_t row = 0; row < rows; ++row) {
            for (std::size_t col = 0; col < cols; ++col) view.at(row, col) = cells[row * cols + col];
        }
        std::vector<double> stored_target = target;
        StridedVector<const double> target_view = as_vector(stored_target);
        if (layout.target_reversed) {
            std::reverse(stored_target.begin(), stored_target.end());
            // The reversed storage is read from its last element with stride -1, so the logical
            // target is unchanged.
            target_view = {stored_target.data() + rows - 1, rows, -1};
        }
        // Smoothing 3 and min_samples_leaf 2; the mean is computed by fit.
        TargetStatistics<double> statistics{3, 2, std::nullopt};
        const auto encoder =
            MatrixEncoder<double>::fit(view, target_view, statistics, [this]() -> WorkerPool& { return pool; });
        encoder.transform(view);
        std::vector<double> encoded(rows * cols);
        for (std::size_t row = 0; row < rows; ++row) {
            for (std::size_t col = 0; col < cols; ++col) encoded[row * cols + col] = view.at(row, col);
        }
        return encoded;
    }

    std::vector<double> cells;
    std::vector<double> target;
    // Declared after cells and target; only the fits reach it, through the callable.
    WorkerPool pool{3};
};

const Layout layouts[] = {
    {"ColumnMajor", true, false, false, false},
    {"RowsReversed", false, true, false, false},
    {"ColumnsReversed", false, false, true, false},
    {"RowsAndColumnsReversed", false, true, true, false},
    {"ColumnMajorColumnsReversed", true, false, true, false},
    {"TargetReversed", false, false, false, true},
    {"ColumnMajorAllReversed", true, true, true, true},
};

// Each instance is named after its layout.
INSTANTIATE_TEST_SUITE_P(Layouts, StridedLayout, testing::ValuesIn(layouts),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_P(StridedLayout, EncodesAsTheRowMajorMatrixDoes) {
    // Reference: the same data laid out as a plain row-major matrix.
    const std::vector<double> row_major_result = encode({"RowMajor", false, false, false, false});
    EXPECT_TRUE(same_cells(encode(GetParam()), row_major_result));
}

// A wide matrix is walked a block of columns at a time when row-major, and
// column by column otherwise: both walks give the same cells, inline tables
// and tables of their own alike, and meet the same failures.
class WideMatrix : public testing::Test {
protected:
    static constexpr std::size_t rows = 6;
    static constexpr std::size_t cols = 300;

    // target cycles 0, 0.25, 0.5, all exact in binary.
    WideMatrix() : cells(rows * cols), target(rows) {
        for (std::size_t row = 0; row < rows; ++row) {
            target[row] = static_cast<double>(row % 3) / 4;
            // Column c has c % 7 + 1 categories: up to four are kept inline.
            for (std::size_t col = 0; col < cols; ++col) {
                // Column c holds row % (c % 7 + 1) + c, so every cell is at least c and no key is
                // negative.
                cells[row * cols + col] = static_cast<double>(row % (col % 7 + 1) + col);
            }
        }
    }

    // The matrix of `values` (row-major, rows x cols) laid out column-major or row-major.
    static OwnedMatrix<double> laid_out(const std::vector<double>& values, std::size_t cols, bool column_major) {
        // The row count follows from the cell count, so values must hold whole rows.
        const std::size_t rows = values.size() / cols;
        OwnedMatrix<double> matrix(rows, cols, column_major ? 1 : static_cast<std::ptrdiff_t>(cols),
                                   column_major ? static_cast<std::ptrdiff_t>(rows) : 1, 0);
        for (std::size_t row = 0; row < rows; ++row) {
            for (std::size_t col = 0; col < cols; ++col) matrix.view().at(row, col) = values[row * cols + col];
        }
        return matrix;
    }

    // Reads a view back in row-major order, whatever its strides.
    static std::vector<double> cells_of(const StridedMatrix<double>& view) {
        std::vector<double> values;
        for (std::size_t row = 0; row < view.rows; ++row) {
            for (std::size_t col = 0; col < view.cols; ++col) values.push_back(view.at(row, col));
        }
        return values;
    }

    // Each call fits on a fresh row-major copy of cells, with smoothing 2 and min_samples_leaf 1.
    MatrixEncoder<double> fit() {
        TargetStatistics<double> statistics{2, 1, std::nullopt};
        const OwnedMatrix<double> training = laid_out(cells, cols, false);
        return MatrixEncoder<double>::fit(training.view(), as_vector(target), statistics,
                                          [this]() -> WorkerPool& { return pool; });
    }

    std::vector<double> cells;
    std::vector<double> target;
    WorkerPool pool{2};
};

TEST_F(WideMatrix, BothWalksEncodeAlike) {
    const MatrixEncoder<double> encoder = fit();
    OwnedMatrix<double> by_rows = laid_out(cells, cols, false);
    OwnedMatrix<double> by_columns = laid_out(cells, cols, true);
    // Row-major storage takes the block-of-columns walk and column-major storage the
    // column-by-column one.
    encoder.transform(by_rows.view());
    encoder.transform(by_columns.view());
    EXPECT_TRUE(same_cells(cells_of(by_rows.view()), cells_of(by_columns.view())));
    // Each cell is its own column's encoding, as that column fitted alone gives it.
    std::vector<double> expected(rows * cols);
    // The reference columns use the mean of the target, which MatrixEncoder computes when none is
    // given.
    TargetStatistics<double> statistics{2, 1, *mean(std::span<const double>(target))};
    for (std::size_t col = 0; col < cols; ++col) {
        std::vector<double> column(rows);
        for (std::size_t row = 0; row < rows; ++row) column[row] = cells[row * cols + col];
        const auto alone = ColumnTargetEncoder<double>::fit(pool, as_vector(column), as_vector(target), statistics);
        // encode is dereferenced directly because every key of the column was fitted.
        for (std::size_t row = 0; row < rows; ++row) expected[row * cols + col] = *alone.encode({column[row]});
    }
    EXPECT_TRUE(same_cells(cells_of(by_rows.view()), expected));
}

// A named matrix of `cols` columns and the failure transforming it meets.
struct FailureCase {
    const char* name;
    std::vector<double> cells;
    std::size_t cols;
    std::string message;
};

TEST_F(WideMatrix, BothWalksMeetTheSameFailures) {
    const std::string extra_column = "index out of bounds: the len is 300 but the index is 300";
    // Builds one row of cols values: the first row of cells, with positions past the last fitted
    // column repeating cells[299], then key placed at position col.
    const auto with = [&](std::size_t cols, std::size_t col, double key) {
        std::vector<double> values(cells.begin(), cells.begin() + static_cast<std::ptrdiff_t>(cols));
        for (std::size_t c = 0; c < cols; ++c) values[c] = cells[std::min(c, WideMatrix::cols - 1)];
        values[col] = key;
        return values;
    };
    // -1 is never a fitted key, since every cell is at least 0. Column 7 has 7 % 7 + 1 = 1 key,
    // kept inline. With an extra column, the unseen key in column 2 is reported before the column
    // count.
    const FailureCase cases[] = {
        {"unseen key in the last block", with(cols, cols - 1, -1), cols, absent_value_message},
        {"unseen inline key", with(cols, 7, -1), cols, absent_value_message},
        {"extra column", with(cols + 1, cols, cells[0]), cols + 1, extra_column},
        {"unseen key and an extra column", with(cols + 1, 2, -1), cols + 1, absent_value_message},
    };
    const MatrixEncoder<double> encoder = fit();
    for (const auto& [name, values, width, message] : cases) {
        for (const bool column_major : {false, true}) {
            SCOPED_TRACE(testing::Message() << name << (column_major ? ", column-major" : ", row-major"));
            OwnedMatrix<double> matrix = laid_out(values, width, column_major);
            // Both layouts of each case must abort with the same message.
            EXPECT_EQ(abort_message_of([&] { encoder.transform(matrix.view()); }), message);
        }
    }
}

TEST(BlendWeights, KeepsTheWeightBlendWeightComputes) {
    const TargetStatistics<float> statistics{0.7f, 3, 0.25f};
    // A functor built once from the statistics, checked against the free function blend_weight.
    BlendWeights<float> weights(statistics);
    // Row counts repeat after larger ones, so a value kept from an earlier call must not be
    // returned for a different row count.
    for (const std::size_t rows : {2, 3, 2, 1023, 1024, 1025, 70000, 3, 1023}) {
        EXPECT_TRUE(same_bits(weights(rows), blend_weight(rows, statistics))) << rows << " rows";
    }
}

}  // namespace
}  // namespace target_encoder
