#include "buffer.hpp"

#include <sys/mman.h>

#include <cstdint>

namespace target_encoder {

void advise_huge_pages(void* start, std::size_t bytes) noexcept {
    constexpr std::size_t huge_page = std::size_t{1} << 21;
    const std::size_t misalignment = reinterpret_cast<std::uintptr_t>(start) % huge_page;
    const std::size_t skipped = misalignment == 0 ? 0 : huge_page - misalignment;
    if (bytes < skipped + huge_page) return;
    // The range lies inside memory the allocator handed us, so the advice
    // cannot touch anybody else's pages.
    madvise(static_cast<std::byte*>(start) + skipped, (bytes - skipped) / huge_page * huge_page, MADV_HUGEPAGE);
}

}  // namespace target_encoder
