#pragma once

#include <algorithm>
#include <cstddef>
#include <span>

#include "worker_pool.hpp"

namespace target_encoder {

// Below this many items a range is sorted on the current thread.
inline constexpr std::size_t parallel_sort_grain = 1 << 14;

// Stable merge sort that forks its halves onto the pool. Being stable, its
// result depends only on the input, never on the pool size or scheduling.
// `scratch` must be as long as `items`.
template <class Item, class Less>
void parallel_stable_sort(WorkerPool& pool, std::span<Item> items, std::span<Item> scratch, Less less) {
    if (items.size() <= parallel_sort_grain) {
        std::stable_sort(items.begin(), items.end(), less);
        return;
    }
    const std::size_t middle = items.size() / 2;
    pool.join([&] { parallel_stable_sort(pool, items.first(middle), scratch.first(middle), less); },
              [&](bool) {
                  parallel_stable_sort(pool, items.subspan(middle), scratch.subspan(middle), less);
              });
    std::merge(items.begin(), items.begin() + static_cast<std::ptrdiff_t>(middle),
               items.begin() + static_cast<std::ptrdiff_t>(middle), items.end(), scratch.begin(), less);
    std::copy(scratch.begin(), scratch.end(), items.begin());
}

}  // namespace target_encoder
