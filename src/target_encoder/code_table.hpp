#pragma once

#include <algorithm>
#include <concepts>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>

#include "buffer.hpp"
#include "category_runs.hpp"

namespace target_encoder {

// The encodings of categories whose keys are whole numbers in
// [lowest, lowest + span), stored at index key - lowest: a lookup without
// hashing for integer category codes. Slots of numbers that were never
// seen are marked absent.
template <std::floating_point T>
class CodeTable {
public:
    CodeTable() = default;
    explicit CodeTable(const CodeRange& range)
        : lowest_(range.lowest),
          lowest_key_(static_cast<T>(range.lowest)),
          highest_key_(static_cast<T>(range.lowest + static_cast<std::int64_t>(range.span) - 1)),
          encodings_(uninitialized_buffer<T>(range.span)),
          present_(uninitialized_buffer<bool>(range.span)) {
        std::fill_n(present_.get(), range.span, false);
    }

    // The slot of a key that is a whole number inside the range; any other
    // key (NaN, a fraction, a number outside) has none.
    std::optional<std::size_t> slot_of(T key) const noexcept {
        if (!(key >= lowest_key_ && key <= highest_key_)) return std::nullopt;
        const auto number = static_cast<std::int64_t>(key);
        if (static_cast<T>(number) != key) return std::nullopt;
        return static_cast<std::size_t>(number - lowest_);
    }

    const T* find(std::size_t slot) const noexcept { return present_[slot] ? &encodings_[slot] : nullptr; }

    void insert(std::size_t slot, T encoding) noexcept {
        encodings_[slot] = encoding;
        present_[slot] = true;
    }

private:
    std::int64_t lowest_ = 0;
    // An empty table's bounds admit no key.
    T lowest_key_ = 1;
    T highest_key_ = 0;
    std::unique_ptr<T[]> encodings_;
    std::unique_ptr<bool[]> present_;
};

}  // namespace target_encoder
