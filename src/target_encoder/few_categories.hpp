#pragma once

#include <array>
#include <bit>
#include <concepts>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <optional>
#include <span>

#include "ordered_float.hpp"
#include "strided.hpp"

namespace target_encoder {

// The fitted table of a short column of a few categories, held inside the
// column's encoder: a matrix of many short columns (per-group or streaming
// fits) then costs no allocation and no grouping per column, and a lookup
// reads one small block of memory.
template <std::floating_point T>
class FewCategories {
public:
    static constexpr std::size_t capacity = 4;
    // Longer columns are grouped instead: their categories are found with a
    // pass over every row per category.
    static constexpr std::size_t max_rows = 1024;

    using Bits = typename OrderedFloat<T>::Bits;

    // The categories of the first `row_count` rows (at most `max_rows`), in
    // order of first appearance, each with `encode(targets)` of its targets
    // in row order; nothing when there are more than `capacity` of them.
    template <class Encode>
    static std::optional<FewCategories> fit(StridedVector<const T> column, StridedVector<const T> target,
                                            std::size_t row_count, Encode&& encode) {
        FewCategories table;
        std::array<std::uint8_t, max_rows> category_of_row;
        for (std::size_t row = 0; row < row_count; ++row) {
            const Bits key = OrderedFloat<T>{column[row]}.sort_bits();
            std::size_t category = 0;
            while (category < table.count_ && table.keys_[category] != key) ++category;
            if (category == table.count_) {
                if (table.count_ == capacity) return std::nullopt;
                table.keys_[table.count_++] = key;
            }
            category_of_row[row] = static_cast<std::uint8_t>(category);
        }
        std::array<T, max_rows> targets;
        for (std::size_t category = 0; category < table.count_; ++category) {
            std::size_t taken = 0;
            for (std::size_t row = 0; row < row_count; ++row) {
                if (category_of_row[row] == category) targets[taken++] = target[row];
            }
            table.encodings_[category] = encode(std::span<const T>(targets.data(), taken));
        }
        return table;
    }

    std::size_t size() const noexcept { return count_; }

    // The encoding of the key's category, or null when there is none. Every
    // slot is compared, without a branch: a key matches one slot at most.
    const T* find(OrderedFloat<T> key) const noexcept {
        const Bits bits = key.sort_bits();
        const T* found = nullptr;
        for (std::size_t slot = 0; slot < capacity; ++slot) {
            found = keys_[slot] == bits ? &encodings_[slot] : found;
        }
        return found;
    }

private:
    // The image of a signalling NaN, which no key has: keys are compared by
    // the image of their category's representative, a quiet NaN for NaNs.
    static constexpr Bits unused_slot =
        std::bit_cast<Bits>(std::numeric_limits<T>::signaling_NaN()) | (Bits{1} << (sizeof(Bits) * 8 - 1));

    std::array<Bits, capacity> keys_ = {unused_slot, unused_slot, unused_slot, unused_slot};
    std::array<T, capacity> encodings_{};
    std::uint8_t count_ = 0;
};

}  // namespace target_encoder
