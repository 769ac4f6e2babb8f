#pragma once

#include <algorithm>
#include <concepts>
#include <cstddef>
#include <cstdint>
#include <memory>

#include "buffer.hpp"
#include "code_range.hpp"

namespace target_encoder {

// The encodings of categories whose keys are whole numbers in
// [lowest, lowest + span), stored at index key - lowest: a lookup without
// hashing for integer category codes. Slots of numbers that were never
// seen are marked absent in a bitmap, which stays in cache when the
// encodings do not.
template <std::floating_point T>
class CodeTable {
public:
    // What a lookup reads, small enough to copy: a loop that writes floats
    // keeps its own copy in registers instead of reloading the bounds after
    // every store, which the compiler must assume could have changed them.
    struct Lookup {
        std::int64_t lowest = 0;
        T lowest_key = 0;
        T highest_key = 0;
        const T* encodings = nullptr;
        // An empty table's one slot, of key 0, is never present.
        const std::uint64_t* present = &nothing_present;

        bool empty() const noexcept { return encodings == nullptr; }

        // The encoding of a key that is a whole number inside the range
        // and was seen; null for any other key (NaN, a fraction, a number
        // outside or unseen). A transform asks this of every cell: the key
        // held between the bounds (NaN as the lowest) converts without a
        // test and then differs from the key unless it is a whole number
        // inside, two branches where a chain of tests takes five.
        const T* find(T key) const noexcept {
            const auto number = static_cast<std::int64_t>(std::min(std::max(lowest_key, key), highest_key));
            if (static_cast<T>(number) != key) return nullptr;
            const auto slot = static_cast<std::size_t>(number - lowest);
            if ((present[slot / 64] >> (slot % 64) & 1) == 0) return nullptr;
            return &encodings[slot];
        }

        static constexpr std::uint64_t nothing_present = 0;
    };

    CodeTable() = default;
    // A range of no whole numbers (a column of only NaN) makes an empty table.
    explicit CodeTable(const CodeRange& range)
        : encodings_(uninitialized_block<T>(range.span)), present_(uninitialized_block<std::uint64_t>(words(range))) {
        std::fill_n(present_.get(), words(range), std::uint64_t{0});
        if (range.span != 0) {
            lookup_ = {range.lowest, range.key_of<T>(0), range.key_of<T>(range.span - 1), encodings_.get(),
                       present_.get()};
        }
    }

    const Lookup& lookup() const noexcept { return lookup_; }

    void insert(std::size_t slot, T encoding) noexcept {
        encodings_[slot] = encoding;
        present_[slot / 64] |= std::uint64_t{1} << (slot % 64);
    }

private:
    static std::size_t words(const CodeRange& range) noexcept { return (range.span + 63) / 64; }

    Block<T> encodings_;
    Block<std::uint64_t> present_;
    Lookup lookup_;
};

}  // namespace target_encoder
