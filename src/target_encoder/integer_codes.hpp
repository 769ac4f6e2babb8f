#pragma once

#include <concepts>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <span>
#include <utility>

#include "abort.hpp"
#include "buffer.hpp"
#include "category_runs.hpp"
#include "code_grouping.hpp"
#include "code_range.hpp"
#include "column_target_encoder.hpp"
#include "cross_fit.hpp"
#include "global_pool.hpp"
#include "grouping.hpp"
#include "strided.hpp"

// Fitting on columns that are already integer codes 0 .. code_count-1, with
// -1 for a missing value: what a caller that numbered the categories itself
// has. Every result equals what fitting the same codes as float keys gives.
namespace target_encoder {

inline constexpr const char* code_out_of_range_message = "a code is neither -1 nor below the category count";
inline constexpr const char* row_count_mismatch_message = "the codes and the target differ in length";

// The rows grouped by code: run c holds code c's payloads in row order, run
// code_count those of -1.
template <std::signed_integral Code, RowPayload Payload>
CategoryRuns<PayloadValue<Payload>> group_integer_codes(WorkerPool& pool, std::span<const Code> codes,
                                                        std::size_t code_count, const Payload& payload) {
    const CodeRange range{0, code_count};
    const CountingChoice counting = counting_choice(pool, codes.size(), range);
    auto grouped = group_by_code(pool, StridedVector<const Code>{codes.data(), codes.size(), 1}, payload, codes.size(),
                                 range, counting.plan);
    if (!grouped) abort_call(code_out_of_range_message);
    return std::move(grouped->runs);
}

// The encoding of each code 0 .. code_count-1 and then of -1, fitted on
// `target` (one value a row) with the statistics' target mean; NaN for a
// code no row has.
template <std::floating_point T, std::signed_integral Code>
Block<T> encode_integer_codes(WorkerPool& pool, std::span<const Code> codes, std::size_t code_count,
                              std::span<const T> target, const TargetStatistics<T>& statistics) {
    if (target.size() != codes.size()) abort_call(row_count_mismatch_message);
    const CategoryRuns<T> runs = group_integer_codes(pool, codes, code_count, target);
    Block<T> encodings = encode_runs(pool, runs, statistics);
    for (std::size_t run = 0; run < runs.run_count(); ++run) {
        if (runs.values_of(run).empty()) encodings[run] = std::numeric_limits<T>::quiet_NaN();
    }
    return encodings;
}

// cross_fit_runs for every row of a column of integer codes.
template <std::floating_point T, std::signed_integral Code>
void cross_fit_integer_codes(WorkerPool& pool, std::span<const Code> codes, std::size_t code_count,
                             const FoldedTarget<T>& folded, T smoothing, std::uint64_t min_samples_leaf,
                             StridedVector<T> encoded) {
    if (folded.row_count() != codes.size() || encoded.size != codes.size()) abort_call(row_count_mismatch_message);
    const CategoryRuns<FoldedRow<T>> runs = group_integer_codes(pool, codes, code_count, FoldedPayload<T>{&folded});
    cross_fit_runs(pool, runs, folded, smoothing, min_samples_leaf, encoded);
}

}  // namespace target_encoder
