#pragma once

#include <algorithm>
#include <array>
#include <bit>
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

// Out of line, so that the loops that check every code keep only a branch.
[[noreturn, gnu::cold, gnu::noinline]] inline void abort_code_out_of_range() { abort_call(code_out_of_range_message); }

// Where a code's sums sit when streaming: -1 first, then code c at c + 1.
// Aborts for any other code.
template <std::signed_integral Code>
std::size_t slot_of(Code code, std::size_t code_count) {
    // -1 becomes 0, and every code below it wraps past the count.
    const std::uint64_t slot = static_cast<std::uint64_t>(static_cast<std::int64_t>(code)) + 1;
    if (slot > code_count) [[unlikely]] {
        abort_code_out_of_range();
    }
    return slot;
}

// Where a slot's encoding goes in a table of each code, then -1.
inline std::size_t table_position(std::size_t slot, std::size_t code_count) noexcept {
    return slot == 0 ? code_count : slot - 1;
}

// Whether `sums_a_code` sums of `sum_size` bytes for each of `code_count`
// codes take no more memory than the codes and targets themselves, or a
// mebibyte: otherwise grouping the rows, whose buffers grow with the rows
// only, takes less.
template <std::floating_point T, std::signed_integral Code>
bool sums_fit(std::size_t rows, std::size_t code_count, std::size_t sums_a_code, std::size_t sum_size) {
    constexpr std::size_t small_bytes = std::size_t{1} << 20;
    const std::size_t budget = std::max(small_bytes, rows * (sizeof(Code) + sizeof(T)));
    return code_count < budget / sum_size / sums_a_code;
}

// Whether streaming a sum for every code fits (sums_fit).
template <std::floating_point T, std::signed_integral Code>
bool streaming_fits(std::size_t rows, std::size_t code_count) {
    return sums_fit<T, Code>(rows, code_count, 1, sizeof(StreamingSum<T>));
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
    if (!streaming_fits<T, Code>(codes.size(), code_count)) {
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

    std::size_t code_count() const noexcept { return code_count_; }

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
        // Locals, since the compiler cannot tell the encodings written from the members read.
        const T* const fold_encodings = fold_encodings_.data();
        const std::size_t code_count = code_count_;
        const std::size_t fold_count = fold_count_;
        for (std::size_t row = first; row < end; ++row) {
            encoded[row] = fold_encodings[(slot_of(codes[row], code_count) * fold_count) + folded.fold_of(row)];
        }
    }

private:
    std::size_t code_count_;
    std::uint32_t fold_count_;
    std::vector<T> fold_encodings_;  // slot by slot
    Block<T> all_rows_;
};

// Rows a cross-fit of `code_count` codes groups at a time: enough that a
// code gets hundreds of rows a block on average, so that gathering a code's
// rows of a block pays for itself, and no more than that, so that a
// block's grouped rows stay in cache.
inline std::size_t cross_fit_block_rows(std::size_t code_count) noexcept {
    constexpr std::size_t min_block_rows = std::size_t{1} << 14;
    constexpr std::size_t rows_a_code = 256;
    return std::max(min_block_rows, (code_count + 1) * rows_a_code);
}

// Whether a cross-fit groups the rows a block at a time, carrying every
// code's fold sums from block to block: when a block is shorter than the
// column and those sums fit (sums_fit), which many folds (one a row, as
// leaving one row out gives) would not.
template <std::floating_point T, std::signed_integral Code>
bool cross_fit_in_blocks(std::size_t rows, std::size_t code_count, std::uint32_t fold_count) {
    return cross_fit_block_rows(code_count) < rows &&
           sums_fit<T, Code>(rows, code_count + 1, std::size_t{fold_count} + 1, sizeof(PiecewiseSum<T>));
}

// Appends the rows of `codes` to the fold sums of their codes (FoldSums, a
// code's after another, -1's last), a block of `block_rows` rows at a time:
// each block is grouped by code in buffers the blocks reuse.
template <std::floating_point T, std::signed_integral Code>
void append_block_fold_sums(std::span<const Code> codes, std::size_t code_count, const FoldedTarget<T>& folded,
                            std::size_t block_rows, std::span<PiecewiseSum<T>> sums) {
    const CodeRange range{0, code_count};
    const std::size_t bucket_count = range.bucket_count();
    const std::size_t sums_per_code = std::size_t{folded.fold_count()} + 1;
    // The block's codes are copied: they are read twice, and a code another
    // thread changed in between would send a row astray.
    std::vector<Code> block_codes(block_rows);
    std::vector<std::size_t> next_slot(bucket_count);
    std::vector<std::size_t> run_starts(bucket_count + 1);
    std::vector<TargetInFold<T>> grouped(block_rows);
    FoldGatherer<T> gatherer;
    for (std::size_t first = 0; first < codes.size(); first += block_rows) {
        const std::size_t rows = std::min(block_rows, codes.size() - first);
        std::copy_n(codes.begin() + static_cast<std::ptrdiff_t>(first), rows, block_codes.begin());
        const StridedVector<const Code> column{block_codes.data(), rows, 1};
        const detail::CodeTask task{{0, rows}, {0, bucket_count}};
        std::ranges::fill(next_slot, 0);
        if (!detail::count_codes(column, range, task, next_slot)) abort_call(code_out_of_range_message);
        counts_to_slots(std::span(&next_slot, 1), bucket_count, run_starts.data());
        detail::place_codes(column, TargetInFoldPayload<T>{&folded, first}, range, task, next_slot, grouped.data());
        for (std::size_t bucket = 0; bucket < bucket_count; ++bucket) {
            const std::span<const TargetInFold<T>> run(grouped.data() + run_starts[bucket],
                                                       run_starts[bucket + 1] - run_starts[bucket]);
            if (!run.empty()) append_fold_sums<T>(run, gatherer, sums.subspan(bucket * sums_per_code, sums_per_code));
        }
    }
}

// Gathers every code's fold pieces as the rows come, with no grouping
// first, for a column of few codes: each code has room for a piece of each
// fold's training values and one of all its values, in row order, and its
// pieces join its fold sums (FoldSums, a code's after another, -1's last)
// whenever a piece of its rows is in. Like FoldGatherer's, the gathering
// is branch-free within a row.
template <std::floating_point T, std::size_t FoldCount>
class CodeFoldGatherer {
public:
    CodeFoldGatherer(std::size_t piece_rows, std::span<PiecewiseSum<T>> sums)
        : piece_rows_(piece_rows),
          sums_(sums),
          kept_(uninitialized_block<T>(sums.size() * piece_rows)),
          kept_counts_(sums.size() / (FoldCount + 1)) {}

    void add(std::size_t bucket, T value, std::uint32_t own_fold) noexcept {
        T* const kept = kept_.get() + (bucket * (FoldCount + 1) * piece_rows_);
        KeptCounts& counts = kept_counts_[bucket];
        // A fold trains on every row of the piece but its own: its next
        // place follows from two counts, and only those two are stored.
        const std::uint32_t all = counts.all;
        for (std::size_t fold = 0; fold < FoldCount; ++fold) {
            kept[(fold * piece_rows_) + all - counts.own[fold]] = value;
        }
        kept[(FoldCount * piece_rows_) + all] = value;
        ++counts.own[own_fold];
        counts.all = all + 1;
        if (all + 1 == piece_rows_) append_pieces(bucket);
    }

    // Appends the pieces still gathering; the sums are then complete.
    void finish() noexcept {
        for (std::size_t bucket = 0; bucket < kept_counts_.size(); ++bucket) {
            if (kept_counts_[bucket].all != 0) append_pieces(bucket);
        }
    }

private:
    // The rows of a code's piece in all, and in each fold.
    struct KeptCounts {
        std::uint32_t all = 0;
        std::array<std::uint32_t, FoldCount> own{};
    };

    void append_pieces(std::size_t bucket) noexcept {
        const T* const kept = kept_.get() + (bucket * (FoldCount + 1) * piece_rows_);
        KeptCounts& counts = kept_counts_[bucket];
        PiecewiseSum<T>* const sums = sums_.data() + (bucket * (FoldCount + 1));
        for (std::size_t fold = 0; fold < FoldCount; ++fold) {
            sums[fold].append(std::span<const T>(kept + (fold * piece_rows_), counts.all - counts.own[fold]));
        }
        sums[FoldCount].append(std::span<const T>(kept + (FoldCount * piece_rows_), counts.all));
        counts = KeptCounts{};
    }

    std::size_t piece_rows_;
    std::span<PiecewiseSum<T>> sums_;
    Block<T> kept_;  // code by code, then fold by fold and all rows last, piece_rows_ each
    std::vector<KeptCounts> kept_counts_;
};

// The rows of a piece CodeFoldGatherer keeps for each code and fold of a
// column of `rows`: as many as let every code's pieces stay in the nearer
// caches together, and no more than the rows. Zero, for gathering some
// other way, when that is fewer than make a piece worth appending or the
// fold count is not a usual one (with_usual_fold_count).
template <std::floating_point T>
std::size_t code_fold_piece_rows(std::size_t rows, std::size_t code_count, std::uint32_t fold_count) {
    constexpr std::size_t cache_bytes = std::size_t{1} << 20;
    constexpr std::size_t min_piece_rows = 256;
    constexpr std::size_t max_piece_rows = 4096;
    if (!with_usual_fold_count(fold_count, [](auto) {})) return 0;
    const std::size_t piece_rows =
        std::bit_floor(cache_bytes / (code_count + 1) / (std::size_t{fold_count} + 1) / sizeof(T));
    return piece_rows < min_piece_rows ? 0 : std::clamp<std::size_t>(rows, 1, std::min(piece_rows, max_piece_rows));
}

// Appends the rows of `codes` to the fold sums of their codes (FoldSums, a
// code's after another, -1's last) through a CodeFoldGatherer of pieces of
// `piece_rows`. Each code is read once, so none is copied first.
template <std::floating_point T, std::signed_integral Code>
void append_code_fold_sums(std::span<const Code> codes, std::size_t code_count, const FoldedTarget<T>& folded,
                           std::size_t piece_rows, std::span<PiecewiseSum<T>> sums) {
    with_usual_fold_count(folded.fold_count(), [&](auto folds) {
        CodeFoldGatherer<T, decltype(folds)::value> gatherer(piece_rows, sums);
        for (std::size_t row = 0; row < codes.size(); ++row) {
            gatherer.add(table_position(slot_of(codes[row], code_count), code_count), folded.target_of(row),
                         folded.fold_of(row));
        }
        gatherer.finish();
    });
}

// Fills the cross-fit table's entries of the code of `bucket` (the code
// itself, or code_count for -1) from its fold sums; an all-rows encoding of
// NaN for a code no row has.
template <std::floating_point T, class WeightOf>
void encode_fold_sums(std::size_t bucket, std::span<const PiecewiseSum<T>> sums, const FoldBlend<T>& blend,
                      const TargetStatistics<T>& all_rows, WeightOf& weight_of, CrossFitTable<T>& table) {
    const std::size_t code_count = table.code_count();
    blend.fold_encodings(sums, weight_of, table.fold_encodings(bucket == code_count ? 0 : bucket + 1));
    const PiecewiseSum<T>& every_row = sums.back();
    table.all_rows()[bucket] = every_row.count() == 0
                                   ? std::numeric_limits<T>::quiet_NaN()
                                   : blend_category_sum(every_row.count(), every_row.sum(), all_rows, weight_of);
}

// The cross-fit table of a column of codes. Every fold's training part of
// a code, and all its rows, are gathered from the code's rows grouped
// together, in row order, and summed as a fit on those rows alone sums
// them: a gathered piece costs one store a row and sums in vectors, where
// adding each row to the running sums of the folds it trains costs several
// stores a sum. With few codes the rows are grouped a block at a time and
// every code's sums carried from block to block; with many, all rows at
// once, on the pool, and each code's sums made from its one run.
template <std::floating_point T, std::signed_integral Code>
CrossFitTable<T> cross_fit_integer_codes(WorkerPool& pool, std::span<const Code> codes, std::size_t code_count,
                                         const FoldedTarget<T>& folded, T smoothing, std::uint64_t min_samples_leaf) {
    if (folded.row_count() != codes.size()) abort_call(row_count_mismatch_message);
    const FoldBlend<T> blend{&folded, smoothing, min_samples_leaf};
    const TargetStatistics<T> all_rows{smoothing, min_samples_leaf, folded.target_mean()};
    const std::size_t sums_per_code = std::size_t{folded.fold_count()} + 1;
    CrossFitTable<T> table(code_count, folded.fold_count());
    const std::size_t piece_rows = code_fold_piece_rows<T>(codes.size(), code_count, folded.fold_count());
    if (piece_rows != 0 || cross_fit_in_blocks<T, Code>(codes.size(), code_count, folded.fold_count())) {
        std::vector<PiecewiseSum<T>> sums((code_count + 1) * sums_per_code);
        if (piece_rows != 0) {
            append_code_fold_sums<T>(codes, code_count, folded, piece_rows, sums);
        } else {
            append_block_fold_sums<T>(codes, code_count, folded, cross_fit_block_rows(code_count), sums);
        }
        BlendWeights<T> weights(all_rows);
        for (std::size_t bucket = 0; bucket <= code_count; ++bucket) {
            const std::span<const PiecewiseSum<T>> code_sums(sums.data() + (bucket * sums_per_code), sums_per_code);
            encode_fold_sums(bucket, code_sums, blend, all_rows, weights, table);
        }
        return table;
    }
    const CategoryRuns<TargetInFold<T>> runs =
        group_integer_codes(pool, codes, code_count, TargetInFoldPayload<T>{&folded});
    for_each_run_piece(pool, runs, [&](IndexRange piece) {
        FoldGatherer<T> gatherer;
        std::vector<PiecewiseSum<T>> sums(sums_per_code);
        BlendWeights<T> weights(all_rows);
        for (std::size_t run = piece.first; run < piece.end; ++run) {
            std::ranges::fill(sums, PiecewiseSum<T>{});
            append_fold_sums<T>(runs.values_of(run), gatherer, sums);
            encode_fold_sums(run, std::span<const PiecewiseSum<T>>(sums), blend, all_rows, weights, table);
        }
    });
    return table;
}

}  // namespace target_encoder
