#pragma once

#include <algorithm>
#include <array>
#include <concepts>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <type_traits>
#include <variant>
#include <vector>

#include "abort.hpp"
#include "category_runs.hpp"
#include "column_target_encoder.hpp"
#include "global_pool.hpp"
#include "grouping.hpp"
#include "mean.hpp"
#include "row_chunks.hpp"
#include "streaming_sum.hpp"
#include "strided.hpp"

namespace target_encoder {

// The sums a cross-fit keeps of one category: sum f of its targets outside
// fold f, for each fold, then the sum of all its targets; each in row order.
template <std::floating_point T>
using FoldSums = std::span<PiecewiseSum<T>>;

// Calls visit(std::integral_constant<std::size_t, fold_count>{}) when
// fold_count is one of the usual counts, which gathering unrolls for with
// the folds' counts in registers; false for any other count.
template <class Visit>
bool with_usual_fold_count(std::size_t fold_count, Visit&& visit) {
    const auto visit_if = [&](auto folds) {
        if (fold_count != decltype(folds)::value) return false;
        visit(folds);
        return true;
    };
    using Count = std::size_t;
    return visit_if(std::integral_constant<Count, 2>{}) || visit_if(std::integral_constant<Count, 3>{}) ||
           visit_if(std::integral_constant<Count, 4>{}) || visit_if(std::integral_constant<Count, 5>{}) ||
           visit_if(std::integral_constant<Count, 10>{});
}

// Gathers each fold's training values out of pieces of rows, and appends
// them to the fold sums: room that one task reuses for every category, a
// piece of rows for each fold at most, whatever the number of rows or folds.
template <std::floating_point T>
class FoldGatherer {
public:
    // Appends items 0 .. count-1, some of one category's rows in row order,
    // to the category's `sums`: value_of(item) is the item's target,
    // fold_of(item) its fold. The usual fold counts are gathered in one
    // pass over the items (with_usual_fold_count); others a fold at a
    // time, which bounds the room by a piece.
    template <class ValueOf, class FoldOf>
    void append(std::size_t count, ValueOf&& value_of, FoldOf&& fold_of, FoldSums<T> sums) {
        const std::size_t fold_count = sums.size() - 1;
        const bool together = with_usual_fold_count(
            fold_count, [&](auto folds) { append_together<decltype(folds)::value>(count, value_of, fold_of, sums); });
        if (!together) append_fold_by_fold(count, value_of, fold_of, sums);
        sums[fold_count].append(count, value_of);
    }

private:
    // Items gathered at a time: every fold's share of them stays in cache.
    static constexpr std::size_t piece_items = std::size_t{1} << 12;

    // Gathering is branch-free, since folds come in no order a branch could
    // predict: each value is written to a fold's next place, which only a
    // value the fold trains on moves past.
    template <std::size_t FoldCount, class ValueOf, class FoldOf>
    void append_together(std::size_t count, ValueOf& value_of, FoldOf& fold_of, FoldSums<T> sums) {
        kept_.resize(FoldCount * piece_items);
        T* const kept = kept_.data();
        for (std::size_t first = 0; first < count; first += piece_items) {
            const std::size_t items = std::min(piece_items, count - first);
            std::array<std::size_t, FoldCount> kept_counts{};
            for (std::size_t item = first; item < first + items; ++item) {
                const T value = value_of(item);
                const std::size_t own_fold = fold_of(item);
                for (std::size_t fold = 0; fold < FoldCount; ++fold) {
                    kept[(fold * piece_items) + kept_counts[fold]] = value;
                    kept_counts[fold] += own_fold != fold ? 1 : 0;
                }
            }
            for (std::size_t fold = 0; fold < FoldCount; ++fold) {
                sums[fold].append(std::span<const T>(kept + (fold * piece_items), kept_counts[fold]));
            }
        }
    }

    template <class ValueOf, class FoldOf>
    void append_fold_by_fold(std::size_t count, ValueOf& value_of, FoldOf& fold_of, FoldSums<T> sums) {
        kept_.resize(piece_items);
        T* const kept = kept_.data();
        for (std::size_t fold = 0; fold + 1 < sums.size(); ++fold) {
            for (std::size_t first = 0; first < count; first += piece_items) {
                std::size_t kept_count = 0;
                for (std::size_t item = first; item < std::min(count, first + piece_items); ++item) {
                    kept[kept_count] = value_of(item);
                    kept_count += fold_of(item) != fold ? 1 : 0;
                }
                sums[fold].append(std::span<const T>(kept, kept_count));
            }
        }
    }

    std::vector<T> kept_;  // fold by fold, piece_items each
};

// FoldGatherer::append of rows that carry .target and .fold.
template <std::floating_point T, class Row>
void append_fold_sums(std::span<const Row> rows, FoldGatherer<T>& gatherer, FoldSums<T> sums) {
    gatherer.append(
        rows.size(), [&](std::size_t item) { return rows[item].target; },
        [&](std::size_t item) { return rows[item].fold; }, sums);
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
        std::vector<PiecewiseSum<T>> sums(std::size_t{fold_count} + 1);
        FoldGatherer<T>().append(
            target.size(), [&](std::size_t row) { return target[row]; }, [&](std::size_t row) { return folds[row]; },
            sums);
        for (std::uint32_t fold = 0; fold < fold_count; ++fold) {
            if (sums[fold].count() == 0) abort_call("a fold holds every row, so no rows are left to fit it on");
            training_means_[fold] = sums[fold].sum() / static_cast<T>(sums[fold].count());
        }
        if (!target.empty()) target_mean_ = sums.back().sum() / static_cast<T>(target.size());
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

// What the grouping carries for each row when the rows are found again by
// their category's code: its target and its fold. Left uninitialised by
// default, as the grouping's buffers hold it.
template <std::floating_point T>
struct TargetInFold {
    T target;
    std::uint32_t fold;
};

// Each row's TargetInFold, as a grouping payload; rows are counted from
// `first_row` of the folded target.
template <std::floating_point T>
struct TargetInFoldPayload {
    const FoldedTarget<T>* folded;
    std::size_t first_row = 0;
    TargetInFold<T> operator[](std::size_t row) const noexcept {
        return {folded->target_of(first_row + row), folded->fold_of(first_row + row)};
    }
};

// What the grouping carries for each row when the encodings are written
// back by row: the row, its target and its fold.
template <std::floating_point T>
struct FoldedRow {
    T target;
    std::uint32_t fold;
    std::size_t row;
};

// Each row's FoldedRow, as a grouping payload.
template <std::floating_point T>
struct FoldedPayload {
    const FoldedTarget<T>* folded;
    FoldedRow<T> operator[](std::size_t row) const noexcept {
        return {folded->target_of(row), folded->fold_of(row), row};
    }
};

// How a cross-fit blends a category's fold sums into encodings.
template <std::floating_point T>
struct FoldBlend {
    const FoldedTarget<T>* folded;
    T smoothing;
    std::uint64_t min_samples_leaf;

    // For every fold, the encoding a fit on the rows outside it gives the
    // category of `sums`: its targets there blended with that part's own
    // target mean, or that mean alone when the category has no row there.
    // `weight_of` gives the blend weight of a row count, which depends on
    // no fold's mean.
    template <class WeightOf>
    void fold_encodings(std::span<const PiecewiseSum<T>> sums, WeightOf& weight_of, std::span<T> fold_encodings) const {
        for (std::uint32_t fold = 0; fold < folded->fold_count(); ++fold) {
            const T training_mean = folded->training_mean(fold);
            const TargetStatistics<T> statistics{smoothing, min_samples_leaf, training_mean};
            const PiecewiseSum<T>& outside = sums[fold];
            fold_encodings[fold] = outside.count() == 0
                                       ? training_mean
                                       : blend_category_sum(outside.count(), outside.sum(), statistics, weight_of);
        }
    }
};

// Writes to every row in `runs` the encoding of its run's category as a fit
// on the rows of the other folds gives it (FoldBlend::fold_encodings).
// Every fold's encodings come from the same runs.
template <std::floating_point T>
void cross_fit_runs(WorkerPool& pool, const CategoryRuns<FoldedRow<T>>& runs, const FoldBlend<T>& blend,
                    StridedVector<T> encoded) {
    const TargetStatistics<T> weighting{blend.smoothing, blend.min_samples_leaf, blend.folded->target_mean()};
    const std::uint32_t fold_count = blend.folded->fold_count();
    for_each_run_piece(pool, runs, [&](IndexRange piece) {
        FoldGatherer<T> gatherer;
        std::vector<PiecewiseSum<T>> sums(std::size_t{fold_count} + 1);
        std::vector<T> fold_encodings(fold_count);
        BlendWeights<T> weights(weighting);
        for (std::size_t run = piece.first; run < piece.end; ++run) {
            const std::span<const FoldedRow<T>> rows = runs.values_of(run);
            if (rows.empty()) continue;
            std::ranges::fill(sums, PiecewiseSum<T>{});
            append_fold_sums<T>(rows, gatherer, sums);
            blend.fold_encodings(sums, weights, fold_encodings);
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
    cross_fit_runs(pool, runs, FoldBlend<T>{&folded, smoothing, min_samples_leaf}, encoded);
}

}  // namespace target_encoder
