#pragma once

#include <algorithm>
#include <cstddef>
#include <span>
#include <utility>

#include "global_pool.hpp"

namespace target_encoder {

// A half-open range of indices.
struct IndexRange {
    std::size_t first = 0;
    std::size_t end = 0;
};

// Part `part` of [0, total) cut into `part_count` consecutive parts of equal
// size, rounded up, so that the last parts may be shorter or empty.
inline IndexRange part_of(std::size_t part, std::size_t part_count, std::size_t total) noexcept {
    const std::size_t part_size = (total + part_count - 1) / part_count;
    return {std::min(total, part * part_size), std::min(total, (part + 1) * part_size)};
}

// Rows per chunk below which grouping is not split over the pool.
inline constexpr std::size_t grouping_chunk_rows = 1 << 16;

inline std::size_t chunk_count_for(const WorkerPool& pool, std::size_t row_count) noexcept {
    return std::clamp<std::size_t>(row_count / grouping_chunk_rows, 1, 4 * pool.worker_count());
}

// Runs `work(chunk, first_row, end_row)` for every chunk, spread over the pool.
template <class Work>
void for_each_chunk(WorkerPool& pool, std::size_t chunk_count, std::size_t row_count, Work&& work) {
    pool.for_each_range(0, chunk_count, [&](std::size_t first, std::size_t end) {
        for (std::size_t chunk = first; chunk < end; ++chunk) {
            const IndexRange rows = part_of(chunk, chunk_count, row_count);
            work(chunk, rows.first, rows.end);
        }
    });
}

// Rows of a tile: work that visits every column of a tile of rows before
// the next tile finds the tile's rows still in cache.
inline constexpr std::size_t tile_rows = 512;

// Runs `work(first_row, end_row)` for each tile of the rows, in order.
template <class Work>
void for_each_tile(IndexRange rows, Work&& work) {
    for (std::size_t first = rows.first; first < rows.end; first += tile_rows) {
        work(first, std::min(rows.end, first + tile_rows));
    }
}

// Turns every chunk's count of each bucket into the slot where the chunk's
// first row of that bucket goes: buckets one after another, and within a
// bucket the chunks in order, which keeps each bucket's rows in row order.
// `bucket_starts`, when given, receives where each bucket starts, and the
// total after the last.
template <class Counts>
void counts_to_slots(std::span<Counts> chunk_counts, std::size_t bucket_count, std::size_t* bucket_starts) {
    std::size_t position = 0;
    for (std::size_t bucket = 0; bucket < bucket_count; ++bucket) {
        if (bucket_starts != nullptr) bucket_starts[bucket] = position;
        for (Counts& counts : chunk_counts) position += std::exchange(counts[bucket], position);
    }
    if (bucket_starts != nullptr) bucket_starts[bucket_count] = position;
}

}  // namespace target_encoder
