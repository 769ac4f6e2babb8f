#include "buffer.hpp"

#include <sys/mman.h>

#include <new>

namespace target_encoder {

void* map_block(std::size_t bytes) {
    void* start = mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (start == MAP_FAILED) throw std::bad_alloc();
    // Only advice: it changes no contents and failure is harmless.
    madvise(start, bytes, MADV_HUGEPAGE);
    return start;
}

void unmap_block(void* start, std::size_t bytes) noexcept { munmap(start, bytes); }

}  // namespace target_encoder
