#pragma once

#include <algorithm>
#include <concepts>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <span>
#include <utility>
#include <vector>

#include "abort.hpp"
#include "buffer.hpp"
#include "category_runs.hpp"
#include "code_grouping.hpp"
#include "code_range.hpp"
#include "column_target_encoder.hpp"
#include "cross_fit.hpp"
#include "global_pool.hpp"
#include "grouping.hpp"
#include "streaming_sum.hpp"
#include "strided.hpp"

// Fitting on columns that are already integer codes 0 .. code_count-1, with
// -1 for a missing value: what a caller that numbered the categories itself
// has. Every result equals what fitting the same codes as float keys gives.
namespace target_encoder {

inline constexpr const char* code_out_of_range_message = "a code is neither -1 nor below the category count";
inline constexpr const char* row_count_mismatch_message = "the codes and the target differ in length";

// The rows grouped by code: run c holds code c's payloads in row order, run
// code_count those of -1. A copy of the codes is grouped: the grouping reads
// them twice, and a code another thread changed in between would send a row
// astray.
template <std::signed_integral Code, RowPayload Payload>
CategoryRuns<PayloadValue<Payload>> group_integer_codes(WorkerPool& pool, std::span<const Code> codes,
                                                        std::size_t code_count, const Payload& payload) {
    const std::vector<Code> own_codes(codes.begin(), codes.end());
    const CodeRange range{0, code_count};
    const CountingChoice counting = counting_choice(pool, own_codes.size(), range);
    auto grouped = group_by_code(pool, StridedVector<const Code>{own_codes.data(), own_codes.size(), 1}, payload,
                                 own_codes.size(), range, counting.plan);
    if (!grouped) abort_call(code_out_of_range_message);
    return std::move(grouped->runs);
}

// Where a code's sums sit when streaming: -1 first, then code c at c + 1.
// Aborts for any other code.
template <std::signed_integral Code>
std::size_t slot_of(Code code, std::size_t code_count) {
    // -1 becomes 0, and every code below it wraps past the count.
    const std::uint64_t slot = static_cast<std::uint64_t>(static_cast<std::int64_t>(code)) + 1;
    if (slot > code_count) abort_call(code_out_of_range_message);
    return slot;
}

// Where a slot's encoding goes in a table of each code, then -1.
inline std::size_t table_position(std::size_t slot, std::size_t code_count) noexcept {
    return slot == 0 ? code_count : slot - 1;
}

// Whether streaming `sums_per_slot` sums for every code takes no more memory
// than the codes and targets themselves, or a mebibyte: otherwise grouping
// the rows, whose buffers grow with the rows only, takes less.
template <std::floating_point T, std::signed_integral Code>
bool streaming_fits(std::size_t rows, std::size_t code_count, std::size_t sums_per_slot) {
    constexpr std::size_t small_bytes = std::size_t{1} << 20;
    const std::size_t budget = std::max(small_bytes, rows * (sizeof(Code) + sizeof(T)));
    return code_count < budget / (sums_per_slot * sizeof(StreamingSum<T>));
}

// The encoding of a code whose targets `sums` holds; NaN when no row has it.
template <std::floating_point T>
T encoding_of_sum(const StreamingSum<T>& sums, const TargetStatistics<T>& statistics, BlendWeights<T>& weights) {
    if (sums.count() == 0) return std::numeric_limits<T>::quiet_NaN();
    return blend_category_sum(sums.count(), sums.sum(), statistics, weights);
}

// The encoding of each code 0 .. code_count-1 and then of -1, fitted on
// `target` (one value a row) with the statistics' target mean; NaN for a
// code no row has. Each row's target is added to its code's sum as the rows
// come, which reads the codes once and copies nothing.
template <std::floating_point T, std::signed_integral Code>
Block<T> encode_integer_codes(WorkerPool& pool, std::span<const Code> codes, std::size_t code_count,
                              std::span<const T> target, const TargetStatistics<T>& statistics) {
    if (target.size() != codes.size()) abort_call(row_count_mismatch_message);
    if (!streaming_fits<T, Code>(codes.size(), code_count, 1)) {
        const CategoryRuns<T> runs = group_integer_codes(pool, codes, code_count, target);
        Block<T> encodings = encode_runs(pool, runs, statistics);
        for (std::size_t run = 0; run < runs.run_count(); ++run) {
            if (runs.values_of(run).empty()) encodings[run] = std::numeric_limits<T>::quiet_NaN();
        }
        return encodings;
    }
    std::vector<StreamingSum<T>> sums(code_count + 1);
    for (std::size_t row = 0; row < codes.size(); ++row) sums[slot_of(codes[row], code_count)].add(target[row]);
    Block<T> encodings = uninitialized_block<T>(code_count + 1);
    BlendWeights<T> weights(statistics);
    for (std::size_t slot = 0; slot <= code_count; ++slot) {
        encodings[table_position(slot, code_count)] = encoding_of_sum(sums[slot], statistics, weights);
    }
    return encodings;
}

// What cross-fitting a column of codes gives each code: for every fold, the
// encoding a fit on the rows outside it gives (cross_fit_runs'), and the
// encoding a fit on all rows gives (encode_integer_codes' with the folded
// target's mean).
template <std::floating_point T>
class CrossFitTable {
public:
    CrossFitTable(std::size_t code_count, std::uint32_t fold_count)
        : code_count_(code_count),
          fold_count_(fold_count),
          fold_encodings_((code_count + 1) * fold_count),
          all_rows_(uninitialized_block<T>(code_count + 1)) {}

    // The fold encodings of the code in `slot` (slot_of), one per fold.
    std::span<T> fold_encodings(std::size_t slot) noexcept {
        return {fold_encodings_.data() + (slot * fold_count_), fold_count_};
    }
    // The all-rows encodings of each code, then of -1.
    Block<T>& all_rows() noexcept { return all_rows_; }
    const Block<T>& all_rows() const noexcept { return all_rows_; }

    // Writes to rows [first, end) of `encoded` their code's encoding for their fold.
    template <std::signed_integral Code>
    void encode_rows(std::span<const Code> codes, const FoldedTarget<T>& folded, StridedVector<T> encoded,
                     std::size_t first, std::size_t end) const {
        for (std::size_t row = first; row < end; ++row) {
            encoded[row] = fold_encodings_[(slot_of(codes[row], code_count_) * fold_count_) + folded.fold_of(row)];
        }
    }

private:
    std::size_t code_count_;
    std::uint32_t fold_count_;
    std::vector<T> fold_encodings_;  // slot by slot
    Block<T> all_rows_;
};

// The cross-fit table of a column of codes: one pass adds each row's target
// to its code's sum of every fold but its own and to the code's sum of all
// rows.
template <std::floating_point T, std::signed_integral Code>
CrossFitTable<T> cross_fit_integer_codes(WorkerPool& pool, std::span<const Code> codes, std::size_t code_count,
                                         const FoldedTarget<T>& folded, T smoothing, std::uint64_t min_samples_leaf) {
    if (folded.row_count() != codes.size()) abort_call(row_count_mismatch_message);
    const TargetStatistics<T> all_rows{smoothing, min_samples_leaf, folded.target_mean()};
    const std::uint32_t fold_count = folded.fold_count();
    const std::size_t sums_per_slot = std::size_t{fold_count} + 1;
    CrossFitTable<T> table(code_count, fold_count);
    if (!streaming_fits<T, Code>(codes.size(), code_count, sums_per_slot)) {
        const CategoryRuns<FoldedRow<T>> runs = group_integer_codes(pool, codes, code_count, FoldedPayload<T>{&folded});
        for_each_run_piece(pool, runs, [&](IndexRange piece) {
            std::vector<T> training;
            for (std::size_t run = piece.first; run < piece.end; ++run) {
                const std::size_t slot = run == code_count ? 0 : run + 1;
                if (!runs.values_of(run).empty()) {
                    fold_encodings_of<T>(runs.values_of(run), folded, smoothing, min_samples_leaf, training,
                                         table.fold_encodings(slot));
                }
            }
        });
        table.all_rows() = encode_integer_codes(pool, codes, code_count, folded.target(), all_rows);
        return table;
    }
    // A slot's sums: one per fold, of the rows outside it, then that of all rows.
    std::vector<StreamingSum<T>> sums((code_count + 1) * sums_per_slot);
    // The sums each fold's rows feed: every slot's sum but the fold's own. A
    // loop of the same length for every row leaves nothing to mispredict.
    std::vector<std::uint32_t> fed_sums(std::size_t{fold_count} * fold_count);
    for (std::uint32_t own_fold = 0; own_fold < fold_count; ++own_fold) {
        for (std::uint32_t fed = 0; fed < fold_count; ++fed) {
            fed_sums[(std::size_t{own_fold} * fold_count) + fed] = fed < own_fold ? fed : fed + 1;
        }
    }
    for (std::size_t row = 0; row < codes.size(); ++row) {
        StreamingSum<T>* slot_sums = &sums[slot_of(codes[row], code_count) * sums_per_slot];
        const std::uint32_t* fed = &fed_sums[std::size_t{folded.fold_of(row)} * fold_count];
        const T value = folded.target_of(row);
        for (std::uint32_t sum = 0; sum < fold_count; ++sum) slot_sums[fed[sum]].add(value);
    }
    BlendWeights<T> weights(all_rows);
    for (std::size_t slot = 0; slot <= code_count; ++slot) {
        const StreamingSum<T>* slot_sums = &sums[slot * sums_per_slot];
        const std::span<T> fold_encodings = table.fold_encodings(slot);
        for (std::uint32_t fold = 0; fold < fold_count; ++fold) {
            const T training_mean = folded.training_mean(fold);
            const TargetStatistics<T> training{smoothing, min_samples_leaf, training_mean};
            const StreamingSum<T>& outside = slot_sums[fold];
            fold_encodings[fold] = outside.count() == 0
                                       ? training_mean
                                       : blend_category_sum(outside.count(), outside.sum(), training, weights);
        }
        table.all_rows()[table_position(slot, code_count)] = encoding_of_sum(slot_sums[fold_count], all_rows, weights);
    }
    return table;
}

}  // namespace target_encoder
