#include "buffer.hpp"

#include <sys/mman.h>

#include <array>
#include <atomic>
#include <cstdint>
#include <cstring>
#include <new>

namespace target_encoder {
namespace {

// Mappings come in whole huge pages, so that blocks of nearly one size take
// mappings of one size, and each can take the other's.
constexpr std::size_t mapping_granule = std::size_t{2} << 20;

// A freed mapping is kept for the next block of its size: a fresh mapping
// is faulted in and cleared page by page, which costs a fit or transform of
// a wide or long matrix about as much as its own work, every time a loop
// calls it again. Several are kept, since one call frees buffers of several
// sizes (a map that grows, then the rows it groups), of at most
// max_kept_bytes each and kept_budget together, and their pages are given
// back lazily (MADV_FREE): the kernel takes them back whenever memory runs
// short, and a write to one it has not taken needs no fault.
constexpr std::size_t max_kept_bytes = std::size_t{128} << 20;
constexpr std::size_t kept_budget = std::size_t{256} << 20;
std::array<std::atomic<void*>, 8> kept_mappings{};
// The bytes of the mappings in the slots, and of those being put in one:
// room is claimed before a mapping goes in and given back once it is out,
// so the slots never hold more than the budget. A count, which publishes
// nothing, so relaxed.
std::atomic<std::size_t> kept_total{0};
std::atomic<std::size_t> next_displaced{0};

std::size_t mapping_bytes(std::size_t bytes) noexcept {
    return (bytes + mapping_granule - 1) / mapping_granule * mapping_granule;
}

// A kept mapping's size sits in its first bytes, written after the pages
// were given back: the write keeps the kernel from taking that page.
std::size_t kept_size(void* start) noexcept {
    std::size_t bytes = 0;
    std::memcpy(&bytes, start, sizeof bytes);
    return bytes;
}

// Unmaps a mapping taken out of its slot, and gives its room back.
void drop_kept(void* start) noexcept {
    const std::size_t bytes = kept_size(start);
    munmap(start, bytes);
    kept_total.fetch_sub(bytes, std::memory_order_relaxed);
}

// A kept mapping of `bytes`, which the caller now owns, or null. Taking a
// mapping out of its slot is what makes it the caller's, so no two callers
// read or hand out the same one; one of another size goes back.
void* take_kept(std::size_t bytes) noexcept {
    for (std::atomic<void*>& slot : kept_mappings) {
        if (slot.load(std::memory_order_relaxed) == nullptr) continue;
        // Acquire: pairs with the release that published the mapping's size.
        void* start = slot.exchange(nullptr, std::memory_order_acquire);
        if (start == nullptr) continue;
        if (kept_size(start) == bytes) {
            kept_total.fetch_sub(bytes, std::memory_order_relaxed);
            return start;
        }
        void* empty = nullptr;
        if (!slot.compare_exchange_strong(empty, start, std::memory_order_release, std::memory_order_relaxed)) {
            drop_kept(start);
        }
    }
    return nullptr;
}

// The slot whose mapping goes next: the sizes freed last are the likeliest to come again.
std::atomic<void*>& next_victim() noexcept {
    return kept_mappings[next_displaced.fetch_add(1, std::memory_order_relaxed) % kept_mappings.size()];
}

void keep(void* start, std::size_t bytes) noexcept {
    // Room for it first, the oldest mappings unmapped to make it; failing
    // that, it is not kept.
    kept_total.fetch_add(bytes, std::memory_order_relaxed);
    for (std::size_t tries = 0;
         tries < kept_mappings.size() && kept_total.load(std::memory_order_relaxed) > kept_budget; ++tries) {
        // Acquire reads the displaced mapping's size.
        if (void* displaced = next_victim().exchange(nullptr, std::memory_order_acquire)) drop_kept(displaced);
    }
    if (kept_total.load(std::memory_order_relaxed) > kept_budget) {
        munmap(start, bytes);
        kept_total.fetch_sub(bytes, std::memory_order_relaxed);
        return;
    }
    madvise(start, bytes, MADV_FREE);
    std::memcpy(start, &bytes, sizeof bytes);
    for (std::atomic<void*>& slot : kept_mappings) {
        void* empty = nullptr;
        if (slot.compare_exchange_strong(empty, start, std::memory_order_release, std::memory_order_relaxed)) return;
    }
    // Every slot is taken. Release publishes this size, acquire reads the displaced one's.
    if (void* displaced = next_victim().exchange(start, std::memory_order_acq_rel)) drop_kept(displaced);
}

}  // namespace

void* map_block(std::size_t bytes, PageFaults faults) {
    if (bytes > SIZE_MAX - mapping_granule) throw std::bad_alloc();
    const std::size_t mapped = mapping_bytes(bytes);
    // A kept mapping's pages are in already, unless the kernel took them back.
    if (void* kept = take_kept(mapped)) return kept;
    void* start = mmap(nullptr, mapped, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (start == MAP_FAILED) throw std::bad_alloc();
    // Only advice: it changes no contents and failure is harmless (kernels
    // before 5.14 refuse to populate, and the pages then fault as written).
    madvise(start, mapped, MADV_HUGEPAGE);
#ifdef MADV_POPULATE_WRITE
    if (faults == PageFaults::up_front) madvise(start, bytes, MADV_POPULATE_WRITE);
#endif
    return start;
}

void unmap_block(void* start, std::size_t bytes) noexcept {
    const std::size_t mapped = mapping_bytes(bytes);
    if (mapped <= max_kept_bytes) {
        keep(start, mapped);
    } else {
        munmap(start, mapped);
    }
}

}  // namespace target_encoder
