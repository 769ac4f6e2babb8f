#include "buffer.hpp"

#include <sys/mman.h>

#include <cstdint>

namespace target_encoder {

void advise_huge_pages(void* start, std::size_t bytes) noexcept {
    constexpr std::uintptr_t huge_page = std::uintptr_t{1} << 21;
    const auto first = reinterpret_cast<std::uintptr_t>(start);
    const std::uintptr_t aligned_first = (first + huge_page - 1) & ~(huge_page - 1);
    const std::uintptr_t aligned_end = (first + bytes) & ~(huge_page - 1);
    if (aligned_end <= aligned_first) return;
    // The range lies inside memory the allocator handed us, so the advice
    // cannot touch anybody else's pages.
    madvise(reinterpret_cast<void*>(aligned_first), aligned_end - aligned_first, MADV_HUGEPAGE);
}

}  // namespace target_encoder
