#pragma once

#include <algorithm>
#include <cmath>
#include <concepts>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <optional>
#include <vector>

#include "buffer.hpp"
#include "global_pool.hpp"
#include "row_chunks.hpp"
#include "strided.hpp"

namespace target_encoder {

// The bounds of a column's keys when they are whole numbers in
// [lowest, lowest + span) or NaN: bucket `key - lowest` for a whole number,
// bucket `span` for NaN.
struct CodeRange {
    std::int64_t lowest = 0;
    std::size_t span = 0;

    std::size_t bucket_count() const noexcept { return span + 1; }

    // The key of a bucket other than the NaN one.
    template <std::floating_point T>
    T key_of(std::size_t bucket) const noexcept {
        return static_cast<T>(lowest + static_cast<std::int64_t>(bucket));
    }
};

// The key as a 64-bit integer when it is a whole number in [lowest, highest],
// bounds that 64-bit integers hold; -0.0 is 0. NaN lies in no bounds.
template <std::floating_point T>
std::optional<std::int64_t> whole_number_within(T key, T lowest, T highest) noexcept {
    if (!(key >= lowest && key <= highest)) return std::nullopt;
    const auto number = static_cast<std::int64_t>(key);
    if (static_cast<T>(number) != key) return std::nullopt;
    return number;
}

// The key as a 64-bit integer when it is a whole number of magnitude at most
// 2^62, so that differences of two of them fit in 64 unsigned bits.
template <std::floating_point T>
std::optional<std::int64_t> whole_number(T key) noexcept {
    constexpr T limit = T(std::int64_t{1} << 62);
    return whole_number_within(key, -limit, limit);
}

// The bucket of a key that is NaN or lies between the range's bounds.
// Branch-free: the counting sort calls it for every row, twice.
template <std::floating_point T>
std::size_t bucket_of(T key, const CodeRange& range) noexcept {
    const bool nan = std::isnan(key);
    // Converting a NaN would be undefined; zero stands in and is not used.
    const auto number = static_cast<std::int64_t>(nan ? T(0) : key);
    return nan ? range.span : static_cast<std::size_t>(number - range.lowest);
}

// The bucket of an integer code, which counts buckets from zero: the code
// itself, or the NaN bucket for -1, the code of a missing value. Any other
// negative code lands past every bucket.
template <std::signed_integral K>
std::size_t bucket_of(K code, const CodeRange& range) noexcept {
    return code == K(-1) ? range.span : static_cast<std::size_t>(static_cast<std::int64_t>(code) - range.lowest);
}

// Whether the key belongs to the bucket `bucket_of` gave it: a whole number
// for a float key, and for an integer code -1 or a code below the span.
template <std::floating_point T>
bool fits_bucket(T key, std::size_t bucket, const CodeRange& range) noexcept {
    return bucket == range.span || range.key_of<T>(bucket) == key;
}

template <std::signed_integral K>
bool fits_bucket(K code, std::size_t bucket, const CodeRange& range) noexcept {
    return bucket < range.span || (bucket == range.span && code == K(-1));
}

namespace detail {

// The smallest and largest non-NaN keys of rows [first, end). This reads
// every key of a column before anything else does, so it keeps to a few
// independent comparisons per key; NaNs compare false and change nothing.
template <std::floating_point T>
struct KeyBounds {
    T lowest = std::numeric_limits<T>::infinity();
    T highest = -std::numeric_limits<T>::infinity();

    void widen(StridedVector<const T> column, std::size_t first, std::size_t end) noexcept {
        constexpr std::size_t lanes = 4;
        T low[lanes] = {lowest, lowest, lowest, lowest};
        T high[lanes] = {highest, highest, highest, highest};
        std::size_t row = first;
        for (; end - row >= lanes; row += lanes) {
            for (std::size_t lane = 0; lane < lanes; ++lane) {
                const T key = column[row + lane];
                low[lane] = key < low[lane] ? key : low[lane];
                high[lane] = high[lane] < key ? key : high[lane];
            }
        }
        for (std::size_t lane = 0; row < end; ++row, ++lane) {
            const T key = column[row];
            low[lane] = key < low[lane] ? key : low[lane];
            high[lane] = high[lane] < key ? key : high[lane];
        }
        for (std::size_t lane = 0; lane < lanes; ++lane) {
            lowest = std::min(lowest, low[lane]);
            highest = std::max(highest, high[lane]);
        }
    }
};

}  // namespace detail

namespace detail {

// The code range of keys whose bounds `widen(bounds, first, end)` finds
// chunk by chunk, spread over the pool.
template <std::floating_point T, class Widen>
std::optional<CodeRange> code_range_by_chunks(WorkerPool& pool, std::size_t row_count, Widen&& widen) {
    const std::size_t chunk_count = chunk_count_for(pool, row_count);
    std::vector<KeyBounds<T>> chunks(chunk_count);
    for_each_chunk(pool, chunk_count, row_count,
                   [&](std::size_t chunk, std::size_t first, std::size_t end) { widen(chunks[chunk], first, end); });
    KeyBounds<T> all;
    for (const KeyBounds<T>& bounds : chunks) {
        all.lowest = std::min(all.lowest, bounds.lowest);
        all.highest = std::max(all.highest, bounds.highest);
    }
    CodeRange range;
    if (all.lowest <= all.highest) {
        const std::optional<std::int64_t> lowest = whole_number(all.lowest);
        const std::optional<std::int64_t> highest = whole_number(all.highest);
        if (!lowest || !highest) return std::nullopt;
        range.lowest = *lowest;
        // At most 2^63 apart: the difference fits unsigned, not signed.
        range.span =
            static_cast<std::size_t>(static_cast<std::uint64_t>(*highest) - static_cast<std::uint64_t>(*lowest)) + 1;
    }
    return range;
}

}  // namespace detail

// The range of the first `row_count` keys' bounds, NaNs aside, when both
// bounds are whole numbers. Whether the keys between the bounds are whole
// numbers too is for the counting sort to find.
template <std::floating_point T>
std::optional<CodeRange> code_range(WorkerPool& pool, StridedVector<const T> column, std::size_t row_count) {
    return detail::code_range_by_chunks<T>(
        pool, row_count,
        [&](detail::KeyBounds<T>& bounds, std::size_t first, std::size_t end) { bounds.widen(column, first, end); });
}

// A column's first keys copied into memory of their own, and their code_range.
template <std::floating_point T>
struct CopiedKeys {
    Block<T> keys;
    std::size_t row_count = 0;
    std::optional<CodeRange> range;

    StridedVector<const T> column() const noexcept { return {keys.get(), row_count, 1}; }
};

// Copies the first `row_count` keys and finds their code_range in the same
// pass, each tile's bounds read from the copy while it is in cache: keys
// that another thread may write while they are read can be grouped only
// from a copy, and their range must be the copy's.
template <std::floating_point T>
CopiedKeys<T> copied_keys(WorkerPool& pool, StridedVector<const T> column, std::size_t row_count) {
    CopiedKeys<T> copied{uninitialized_block<T>(row_count), row_count, std::nullopt};
    T* const keys = copied.keys.get();
    copied.range = detail::code_range_by_chunks<T>(
        pool, row_count, [&](detail::KeyBounds<T>& bounds, std::size_t first, std::size_t end) {
            for_each_tile({first, end}, [&](std::size_t tile_first, std::size_t tile_end) {
                for (std::size_t row = tile_first; row < tile_end; ++row) keys[row] = column[row];
                bounds.widen(copied.column(), tile_first, tile_end);
            });
        });
    return copied;
}

}  // namespace target_encoder
