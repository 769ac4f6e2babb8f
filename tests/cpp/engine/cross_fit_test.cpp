/*
 * Checks cross_fit_column against a reference built fold by fold. For each fold, the reference
 * fits ColumnTargetEncoder on the other folds' rows, then encodes that fold's rows, falling back
 * to those rows' target mean for an unseen category. Results must match bit for bit across column
 * shapes, fold counts and two smoothing settings. FoldedTarget must throw Abort for fold lists it
 * cannot use.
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

#include "as_vector.hpp"
#include "target_encoder/abort.hpp"
#include "target_encoder/column_target_encoder.hpp"
#include "target_encoder/cross_fit.hpp"
#include "target_encoder/global_pool.hpp"
#include "target_encoder/strided.hpp"

namespace target_encoder {
namespace {

// What fitting a column encoder on the rows outside each fold gives every
// row of that fold: its category's encoding, or the training part's mean
// for a category the part lacks.
template <class T>
std::vector<T> fold_by_fold(const std::vector<T>& column, const std::vector<T>& target,
                            const std::vector<std::uint32_t>& folds, std::uint32_t fold_count, T smoothing,
                            std::uint64_t min_samples_leaf) {
    // Each row is written exactly once, by the pass for its own fold.
    std::vector<T> expected(column.size());
    for (std::uint32_t fold = 0; fold < fold_count; ++fold) {
        std::vector<T> training_column;
        std::vector<T> training_target;
        for (std::size_t row = 0; row < column.size(); ++row) {
            // The rows of the current fold are left out of training.
            if (folds[row] == fold) continue;
            training_column.push_back(column[row]);
            training_target.push_back(target[row]);
        }
        // The prior is the mean of the training rows only, not of the whole target.
        const TargetStatistics<T> statistics{smoothing, min_samples_leaf, mean(std::span<const T>(training_target))};
        const auto encoder =
            ColumnTargetEncoder<T>::fit(global_pool(worker_pool::SizeEnvironment{}), as_vector(training_column),
                                        as_vector(training_target), statistics);
        for (std::size_t row = 0; row < column.size(); ++row) {
            if (folds[row] != fold) continue;
            const T* encoding = encoder.encode(OrderedFloat<T>{column[row]});
            // A category absent from the training rows falls back to that training mean.
            expected[row] = encoding != nullptr ? *encoding : *statistics.target_mean;
        }
    }
    return expected;
}

struct ColumnShape {
    std::string name;
    std::size_t rows;
    std::size_t categories;
    bool fractional;  // keys that are no whole numbers go by hashing
};

template <class T>
void expect_fold_by_fold(const ColumnShape& shape, std::uint32_t fold_count) {
    // The seed comes from the shape, so each shape's data is the same on every run.
    std::mt19937_64 random(shape.rows + shape.categories);
    // The draw 0 becomes NaN, so every shape has a NaN category.
    std::uniform_int_distribution<std::size_t> category(0, shape.categories - 1);
    std::uniform_int_distribution<std::uint32_t> fold_of(0, fold_count - 1);
    std::normal_distribution<T> noise;
    std::vector<T> column(shape.rows);
    std::vector<T> target(shape.rows);
    std::vector<std::uint32_t> folds(shape.rows);
    for (std::size_t row = 0; row < shape.rows; ++row) {
        const std::size_t drawn = category(random);
        // In fractional shapes a key such as 3/7 is not whole and so cannot be handled as a code.
        column[row] = drawn == 0         ? std::numeric_limits<T>::quiet_NaN()
                      : shape.fractional ? static_cast<T>(drawn) / T{7}
                                         : static_cast<T>(drawn);
        // The target depends on drawn % 3 plus normal noise, so categories differ in mean.
        target[row] = noise(random) + static_cast<T>(drawn % 3);
        folds[row] = fold_of(random);
    }
    // The pairs are smoothing 1 with min_samples_leaf 2, and smoothing 0.25 with 20.
    for (const auto& [smoothing, leaf] : {std::pair<T, std::uint64_t>{1, 2}, {T{0.25}, 20}}) {
        const FoldedTarget<T> folded(target, folds, fold_count);
        std::vector<T> encoded(shape.rows);
        cross_fit_column<T>(global_pool(worker_pool::SizeEnvironment{}), as_vector(column), folded, smoothing, leaf,
                            StridedVector<T>{encoded.data(), encoded.size(), 1});
        const std::vector<T> expected = fold_by_fold(column, target, folds, fold_count, smoothing, leaf);
        for (std::size_t row = 0; row < shape.rows; ++row) {
            // Bit patterns are compared, so both results must come from the same arithmetic, and a
            // sign or NaN-payload difference fails too.
            ASSERT_EQ(std::bit_cast<typename OrderedFloat<T>::Bits>(encoded[row]),
                      std::bit_cast<typename OrderedFloat<T>::Bits>(expected[row]))
                << shape.name << ", " << fold_count << " folds, row " << row << ": " << encoded[row] << " instead of "
                << expected[row];
        }
    }
}

const std::vector<ColumnShape> column_shapes = {
    {"few categories", 1000, 4, false},
    {"categories with a row or two", 300, 250, false},
    {"long column by code", 300'000, 1000, false},
    {"fractional keys", 5000, 60, true},
};

TEST(CrossFit, EveryRowGetsTheEncodingOfAFitOnTheOtherFolds) {
    // The usual fold counts are gathered all at once, others a fold at a time.
    for (const std::uint32_t fold_count : {2U, 5U, 7U}) {
        for (const ColumnShape& shape : column_shapes) {
            expect_fold_by_fold<double>(shape, fold_count);
            expect_fold_by_fold<float>(shape, fold_count);
        }
    }
    // About a fold a row, as leaving one row out at a time gives: the room gathering takes must not grow with them.
    for (const ColumnShape& shape : column_shapes) {
        // The fold count equals the row count, up to 1000 folds. With random assignment some folds
        // get no rows, and the reference then simply writes nothing for them.
        if (shape.rows <= 1000) expect_fold_by_fold<double>(shape, static_cast<std::uint32_t>(shape.rows));
    }
}

TEST(CrossFit, FoldsOutsideTheCountOrHoldingEveryRowAbort) {
    const std::vector<double> target = {1.0, 2.0};
    // The cases are: every row in fold 0, so that fold holds all rows; label 2, which is not below
    // the count of 2; and one fold label for two target rows.
    const std::vector<std::vector<std::uint32_t>> bad_folds = {{0, 0}, {0, 2}, {0}};
    for (const std::vector<std::uint32_t>& folds : bad_folds) {
        EXPECT_THROW(FoldedTarget<double>(target, folds, 2), Abort) << folds.size() << " folds, last " << folds.back();
    }
}

}  // namespace
}  // namespace target_encoder
