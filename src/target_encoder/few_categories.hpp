#pragma once

#include <algorithm>
#include <array>
#include <bit>
#include <cmath>
#include <concepts>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <limits>
#include <span>

#include "ordered_float.hpp"
#include "strided.hpp"

namespace target_encoder {

// Sixteen bytes of floats, compared all at once (one SSE or NEON register),
// and the integer lanes of the comparison. Named per type: a vector type
// built from a template parameter is not one.
template <std::floating_point T>
struct FloatVector;
template <>
struct FloatVector<double> {
    using Floats = double __attribute__((vector_size(16)));
    using Integers = std::int64_t __attribute__((vector_size(16)));
};
template <>
struct FloatVector<float> {
    using Floats = float __attribute__((vector_size(16)));
    using Integers = std::int32_t __attribute__((vector_size(16)));
};

// The fitted table of a short column of a few categories, held inside the
// column's encoder: a matrix of many short columns (per-group or streaming
// fits) then costs no allocation and no grouping per column, and a lookup
// reads one small block of memory. The table is exactly its keys and
// encodings, one cache line for 64-bit floats, so a wide matrix's encoders
// lie one a line; a column whose categories live elsewhere keeps their
// address in the same room instead.
template <std::floating_point T>
class alignas(8 * sizeof(T)) FewCategories {
public:
    static constexpr std::size_t capacity = 4;
    // Longer columns are grouped instead: their categories are found with a
    // pass over every row per category.
    static constexpr std::size_t max_rows = 1024;

    using Bits = typename OrderedFloat<T>::Bits;

    // Fills `table`, which holds no category, with the categories of the
    // first `row_count` rows (at most `max_rows`), in order of first
    // appearance, each with `encode(targets)` of its targets in row order;
    // false, with `table` holding none again, when there are more than
    // `capacity` of them. Keys of a few categories in any order would make
    // every branch on them a guess: rows are matched and gathered by selects
    // instead.
    template <class Encode>
    static bool fit(StridedVector<const T> column, StridedVector<const T> target, std::size_t row_count,
                    Encode&& encode, FewCategories& table) {
        // A key new to the column takes the next slot through selects too:
        // where its row falls is as much a guess as which key it is. The
        // first row's is the first category, with nothing to compare it with.
        std::array<Bits, capacity> keys = table.keys_;
        std::array<std::uint8_t, max_rows> category_of_row;
        if (row_count == 0) return true;
        keys[0] = image_of(column[0]);
        category_of_row[0] = 0;
        std::size_t count = 1;
        for (std::size_t row = 1; row < row_count; ++row) {
            const Bits key = image_of(column[row]);
            const std::size_t found = slot_in(keys, key);
            const bool missing = found == capacity;
            for (std::size_t slot = 0; slot < capacity; ++slot)
                keys[slot] = missing && slot == count ? key : keys[slot];
            category_of_row[row] = static_cast<std::uint8_t>(missing ? count : found);
            count += missing ? 1 : 0;
            if (count > capacity) return false;
        }
        table.keys_ = keys;
        std::array<T, max_rows> targets;
        for (std::size_t category = 0; category < count; ++category) {
            std::size_t taken = 0;
            for (std::size_t row = 0; row < row_count; ++row) {
                targets[taken] = target[row];
                taken += category_of_row[row] == category ? 1 : 0;
            }
            table.encodings_[category] = encode(std::span<const T>(targets.data(), taken));
        }
        return true;
    }

    // A table with no category that holds an address instead.
    static FewCategories holding(void* address) noexcept {
        FewCategories table;
        table.keys_[0] = address_mark;
        std::memcpy(table.encodings_.data(), static_cast<const void*>(&address), sizeof address);
        return table;
    }

    // The address the table holds, or null when it holds categories.
    void* held_address() const noexcept {
        if (keys_[0] != address_mark) return nullptr;
        void* address = nullptr;
        std::memcpy(static_cast<void*>(&address), encodings_.data(), sizeof address);
        return address;
    }

    std::size_t size() const noexcept {
        if (keys_[0] == address_mark) return 0;
        return static_cast<std::size_t>(std::ranges::count_if(keys_, [](Bits key) { return key != unused_slot; }));
    }

    // The encoding of the key's category, or null when there is none. The
    // key is compared with every slot at once as a float, which makes -0.0
    // and +0.0 one key and matches no unused slot nor the address mark (both
    // signalling NaNs), so only a key matching none needs its image: a NaN's
    // category is found there.
    const T* find(T key) const noexcept {
        using Floats = typename FloatVector<T>::Floats;
        using Integers = typename FloatVector<T>::Integers;
        constexpr std::size_t lanes = sizeof(Floats) / sizeof(T);
        // One plus the slot where the key matches, zero elsewhere; it matches one slot at most.
        Integers numbered{};
        for (std::size_t first = 0; first < capacity; first += lanes) {
            Floats keys;
            std::memcpy(&keys, &keys_[first], sizeof keys);
            Integers numbers;
            for (std::size_t lane = 0; lane < lanes; ++lane) numbers[lane] = static_cast<int>(first + lane + 1);
            numbered |= (keys == key) & numbers;
        }
        std::size_t found = 0;
        for (std::size_t lane = 0; lane < lanes; ++lane) found |= static_cast<std::size_t>(numbered[lane]);
        if (found != 0) return &encodings_[found - 1];
        const std::size_t slot = std::isnan(key) ? slot_of(quiet_nan) : capacity;
        return slot == capacity ? nullptr : &encodings_[slot];
    }

private:
    // Equal for keys of one category and for no two others: the bits of the
    // category's representative. Masks rather than conditions, which the
    // compiler would turn into branches.
    static Bits image_of(T key) noexcept {
        const Bits nonzero = Bits{0} - static_cast<Bits>(key != T{0});
        const Bits nan = Bits{0} - static_cast<Bits>(std::isnan(key));
        return (std::bit_cast<Bits>(key) & nonzero & ~nan) | (quiet_nan & nan);
    }

    // The slot of `keys` holding the image, or `capacity`. Every slot is
    // compared: an image matches one at most, so the sum picks it.
    static std::size_t slot_in(const std::array<Bits, capacity>& keys, Bits image) noexcept {
        std::size_t missing = capacity;
        for (std::size_t slot = 0; slot < capacity; ++slot) {
            missing -= (capacity - slot) * static_cast<std::size_t>(keys[slot] == image);
        }
        return missing;
    }

    std::size_t slot_of(Bits image) const noexcept { return slot_in(keys_, image); }

    static constexpr Bits quiet_nan = std::bit_cast<Bits>(std::numeric_limits<T>::quiet_NaN());
    // No key's image: NaNs have the quiet NaN's.
    static constexpr Bits unused_slot = std::bit_cast<Bits>(std::numeric_limits<T>::signaling_NaN());
    // Nor this: a first key that marks the encodings' room as an address.
    static constexpr Bits address_mark = unused_slot + 1;
    static_assert(unused_slot != quiet_nan && address_mark != quiet_nan);

    std::array<Bits, capacity> keys_ = {unused_slot, unused_slot, unused_slot, unused_slot};
    std::array<T, capacity> encodings_{};
    static_assert(sizeof(void*) <= sizeof(encodings_));
};

}  // namespace target_encoder
