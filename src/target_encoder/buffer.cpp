#include "buffer.hpp"

#include <sys/mman.h>

#include <new>

namespace target_encoder {

void* map_block(std::size_t bytes, PageFaults faults) {
    void* start = mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (start == MAP_FAILED) throw std::bad_alloc();
    // Only advice: it changes no contents and failure is harmless (kernels
    // before 5.14 refuse to populate, and the pages then fault as written).
    madvise(start, bytes, MADV_HUGEPAGE);
#ifdef MADV_POPULATE_WRITE
    if (faults == PageFaults::up_front) madvise(start, bytes, MADV_POPULATE_WRITE);
#endif
    return start;
}

void unmap_block(void* start, std::size_t bytes) noexcept { munmap(start, bytes); }

}  // namespace target_encoder
