#pragma once

#include <algorithm>
#include <concepts>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>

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
        // An empty table's bounds admit no key.
        T lowest_key = 1;
        T highest_key = 0;
        const T* encodings = nullptr;
        const std::uint64_t* present = nullptr;

        // The slot of a key that is a whole number inside the range; any
        // other key (NaN, a fraction, a number outside) has none.
        std::optional<std::size_t> slot_of(T key) const noexcept {
            const std::optional<std::int64_t> number = whole_number_within(key, lowest_key, highest_key);
            if (!number) return std::nullopt;
            return static_cast<std::size_t>(*number - lowest);
        }

        const T* find(std::size_t slot) const noexcept {
            return (present[slot / 64] >> (slot % 64) & 1) != 0 ? &encodings[slot] : nullptr;
        }
    };

    CodeTable() = default;
    explicit CodeTable(const CodeRange& range)
        : encodings_(uninitialized_block<T>(range.span)),
          present_(uninitialized_block<std::uint64_t>(words(range))),
          lookup_{range.lowest, range.key_of<T>(0), range.key_of<T>(range.span - 1), encodings_.get(), present_.get()} {
        std::fill_n(present_.get(), words(range), std::uint64_t{0});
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
