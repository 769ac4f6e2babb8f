#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <new>
#include <type_traits>

namespace target_encoder {

// When the pages of a fresh mapping are faulted in.
enum class PageFaults : std::uint8_t {
    // By whichever threads first write them, so that threads filling a
    // block together also fault it in together.
    as_written,
    // All at once as it is mapped: a block that one thread fills a cell at a
    // time with work between the writes (a transform's result) fills
    // markedly slower when the kernel stops it to fault in and clear every
    // page as it comes.
    up_front,
};

// Memory the engine maps itself, in whole huge pages. A freed mapping is
// unmapped whole, or kept for the engine's next block of its size.
void* map_block(std::size_t bytes, PageFaults faults);
void unmap_block(void* start, std::size_t bytes) noexcept;

// Frees a block that uninitialized_block made, the way it was made.
template <class T>
struct BlockDeleter {
    std::size_t mapped_bytes = 0;  // zero for a block from the allocator

    void operator()(T* block) const noexcept {
        if (mapped_bytes != 0) {
            unmap_block(block, mapped_bytes);
        } else {
            delete[] block;
        }
    }
};

template <class T>
using Block = std::unique_ptr<T[], BlockDeleter<T>>;

// A mapping of its own for `count` elements.
template <class T>
T* map_elements(std::size_t count, PageFaults faults) {
    if (count > SIZE_MAX / sizeof(T)) throw std::bad_array_new_length();
    return static_cast<T*>(map_block(count * sizeof(T), faults));
}

// Elements a block must hold to get a mapping of its own.
template <class T>
inline constexpr std::size_t mapped_block_elements = (std::size_t{2} << 20) / sizeof(T);

// Room for `count` elements, left uninitialised: a large buffer is filled by
// one pass anyway, and zeroing it first would double the cost of the pass. A
// block of at least a huge page gets a mapping of its own, backed by huge
// pages where the kernel offers them: a fresh large buffer is otherwise
// faulted in 4 KiB at a time, which costs more than the pass that fills it.
// The advice must not outlive the block: memory the allocator hands back
// would carry it to whatever the process puts there next.
template <class T>
Block<T> uninitialized_block(std::size_t count, PageFaults faults = PageFaults::as_written) {
    static_assert(std::is_trivially_default_constructible_v<T> && std::is_trivially_destructible_v<T>);
    if (count < mapped_block_elements<T>) return Block<T>(new T[count], BlockDeleter<T>{});
    return Block<T>(map_elements<T>(count, faults), BlockDeleter<T>{count * sizeof(T)});
}

}  // namespace target_encoder
