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

}  // namespace target_encoder
