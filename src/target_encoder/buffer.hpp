#pragma once

#include <cstddef>
#include <memory>

namespace target_encoder {

// Asks the kernel to back the whole 2 MiB pages inside [start, start + bytes)
// with transparent huge pages, if the buffer is large enough to have any.
// Only advice: it changes no contents and failure is harmless.
void advise_huge_pages(void* start, std::size_t bytes) noexcept;

// Room for `count` elements, left uninitialised. A fresh large buffer is
// otherwise faulted in 4 KiB at a time, which costs more than the pass that
// fills it.
template <class T>
std::unique_ptr<T[]> uninitialized_buffer(std::size_t count) {
    auto buffer = std::make_unique_for_overwrite<T[]>(count);
    advise_huge_pages(buffer.get(), count * sizeof(T));
    return buffer;
}

// Allocates like std::allocator, advising large blocks onto huge pages
// before anything is written to them: a container of many elements is then
// faulted in 2 MiB at a time while it constructs them.
template <class T>
struct HugePageAllocator {
    using value_type = T;

    HugePageAllocator() = default;
    template <class U>
    explicit HugePageAllocator(const HugePageAllocator<U>& /*other*/) noexcept {}

    T* allocate(std::size_t count) {
        T* block = std::allocator<T>{}.allocate(count);
        advise_huge_pages(block, count * sizeof(T));
        return block;
    }
    void deallocate(T* block, std::size_t count) noexcept { std::allocator<T>{}.deallocate(block, count); }

    friend bool operator==(const HugePageAllocator& /*a*/, const HugePageAllocator& /*b*/) noexcept { return true; }
};

}  // namespace target_encoder
