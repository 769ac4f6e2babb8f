#pragma once

#include <algorithm>
#include <concepts>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <variant>
#include <vector>

#include "abort.hpp"
#include "category_runs.hpp"
#include "column_target_encoder.hpp"
#include "global_pool.hpp"
#include "grouping.hpp"
#include "mean.hpp"
#include "row_chunks.hpp"
#include "strided.hpp"

namespace target_encoder {

// The values of items 0 .. count-1 whose fold is not `fold`, in order,
// copied to the front of `kept` (grown to `count` if shorter), which the
// result views. Branch-free: folds come in no order a branch could predict.
template <std::floating_point T, class ValueOf, class FoldOf>
std::span<const T> outside_fold(std::size_t count, ValueOf&& value_of, FoldOf&& fold_of, std::uint32_t fold,
                                std::vector<T>& kept) {
    if (kept.size() < count) kept.resize(count);
    std::size_t kept_count = 0;
    for (std::size_t item = 0; item < count; ++item) {
        kept[kept_count] = value_of(item);
        kept_count += fold_of(item) != fold ? 1 : 0;
    }
    return {kept.data(), kept_count};
}

// The target with each row's fold, and for every fold the mean target of
// the rows outside it: the prior a fit on those rows alone would blend with.
template <std::floating_point T>
class FoldedTarget {
public:
    FoldedTarget(std::span<const T> target, std::span<const std::uint32_t> folds, std::uint32_t fold_count)
        : target_(target), folds_(folds), training_means_(fold_count) {
        if (folds.size() != target.size()) abort_call("the folds and the target differ in length");
        if (std::ranges::any_of(folds, [&](std::uint32_t fold) { return fold >= fold_count; })) {
            abort_call("a row's fold is not below the fold count");
        }
        target_mean_ = mean(target);
        std::vector<T> training;
        const auto value_of = [&](std::size_t row) { return target[row]; };
        const auto fold_of = [&](std::size_t row) { return folds[row]; };
        for (std::uint32_t fold = 0; fold < fold_count; ++fold) {
            const std::optional<T> training_mean = mean(outside_fold(target.size(), value_of, fold_of, fold, training));
            if (!training_mean) abort_call("a fold holds every row, so no rows are left to fit it on");
            training_means_[fold] = *training_mean;
        }
    }

    std::size_t row_count() const noexcept { return target_.size(); }
    std::uint32_t fold_count() const noexcept { return static_cast<std::uint32_t>(training_means_.size()); }
    T target_of(std::size_t row) const noexcept { return target_[row]; }
    std::span<const T> target() const noexcept { return target_; }
    std::uint32_t fold_of(std::size_t row) const noexcept { return folds_[row]; }
    T training_mean(std::uint32_t fold) const noexcept { return training_means_[fold]; }
    // The mean target of all rows: the prior of a fit on every fold.
    std::optional<T> target_mean() const noexcept { return target_mean_; }

private:
    std::span<const T> target_;
    std::optional<T> target_mean_;
    std::span<const std::uint32_t> folds_;
    std::vector<T> training_means_;
};

// What the grouping carries for each row: the row, its target and its fold.
// Left uninitialised by default, as the grouping's buffers hold it.
template <std::floating_point T>
struct FoldedRow {
    std::size_t row;
    T target;
    std::uint32_t fold;
};

// Each row's FoldedRow, as a grouping payload.
template <std::floating_point T>
struct FoldedPayload {
    const FoldedTarget<T>* folded;
    FoldedRow<T> operator[](std::size_t row) const noexcept {
        return {row, folded->target_of(row), folded->fold_of(row)};
    }
};

// Writes to every row in `runs` the encoding of its run's category as a fit
// on the rows of the other folds gives it: the category's targets outside
// the row's fold, in row order, blended with that part's own target mean, or
// that mean alone when the category has no row there. Every fold's
// encodings come from the same runs.
template <std::floating_point T>
void cross_fit_runs(WorkerPool& pool, const CategoryRuns<FoldedRow<T>>& runs, const FoldedTarget<T>& folded,
                    T smoothing, std::uint64_t min_samples_leaf, StridedVector<T> encoded) {
    for_each_run_piece(pool, runs, [&](IndexRange piece) {
        std::vector<T> training;
        std::vector<T> fold_encodings(folded.fold_count());
        for (std::size_t run = piece.first; run < piece.end; ++run) {
            const std::span<const FoldedRow<T>> rows = runs.values_of(run);
            if (rows.empty()) continue;
            const auto value_of = [&](std::size_t item) { return rows[item].target; };
            const auto fold_of = [&](std::size_t item) { return rows[item].fold; };
            for (std::uint32_t fold = 0; fold < folded.fold_count(); ++fold) {
                const std::span<const T> kept = outside_fold(rows.size(), value_of, fold_of, fold, training);
                const TargetStatistics<T> statistics{smoothing, min_samples_leaf, folded.training_mean(fold)};
                fold_encodings[fold] = kept.empty() ? folded.training_mean(fold) : blend_encoding(kept, statistics);
            }
            for (const FoldedRow<T>& row : rows) encoded[row.row] = fold_encodings[row.fold];
        }
    });
}

// cross_fit_runs for every row of `column`, grouped once by category.
template <std::floating_point T>
void cross_fit_column(WorkerPool& pool, StridedVector<const T> column, const FoldedTarget<T>& folded, T smoothing,
                      std::uint64_t min_samples_leaf, StridedVector<T> encoded) {
    if (folded.row_count() == 0) return;
    const ColumnGrouping<T, FoldedRow<T>> grouping =
        group_rows(pool, column, FoldedPayload<T>{&folded}, folded.row_count());
    const CategoryRuns<FoldedRow<T>>& runs = std::visit(
        [](const auto& grouped) -> const CategoryRuns<FoldedRow<T>>& { return grouped.runs; }, grouping.runs);
    cross_fit_runs(pool, runs, folded, smoothing, min_samples_leaf, encoded);
}

}  // namespace target_encoder
