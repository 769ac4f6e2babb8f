#pragma once

#include <bit>
#include <cassert>
#include <cstddef>
#include <cstdint>
#include <memory>

#include "ordered_float.hpp"

namespace target_encoder {

// Open-addressing hash map from category key to encoding. It is sized once
// for the number of categories it will hold (load factor at most one half, a
// power-of-two slot count) and never grows. Each slot has a control byte:
// zero when empty, else the high bit plus seven bits of the hash, so most
// probes of a wrong slot are rejected without comparing keys.
template <std::floating_point T>
class CategoryMap {
public:
    using Key = OrderedFloat<T>;

    CategoryMap() = default;

    explicit CategoryMap(std::size_t expected_entries) {
        if (expected_entries == 0) return;
        slot_count_ = std::bit_ceil(expected_entries * 2);
        mask_ = slot_count_ - 1;
        controls_ = std::make_unique<std::uint8_t[]>(slot_count_);
        slots_ = std::make_unique_for_overwrite<Slot[]>(slot_count_);
    }

    CategoryMap(CategoryMap&&) noexcept = default;
    CategoryMap& operator=(CategoryMap&&) noexcept = default;

    std::size_t size() const noexcept { return size_; }

    // Precondition: at most the expected number of distinct keys are inserted.
    void insert_or_assign(Key key, T value) {
        assert(size_ < slot_count_ / 2 + 1);
        const std::uint64_t hash = key.hash();
        const std::uint8_t control = control_of(hash);
        for (std::size_t index = hash & mask_;; index = (index + 1) & mask_) {
            if (controls_[index] == 0) {
                controls_[index] = control;
                slots_[index] = Slot{key, value};
                ++size_;
                return;
            }
            if (controls_[index] == control && slots_[index].key == key) {
                slots_[index].value = value;
                return;
            }
        }
    }

    // The encoding stored under the equal key, or null when there is none.
    const T* find(Key key) const noexcept {
        if (size_ == 0) return nullptr;
        const std::uint64_t hash = key.hash();
        const std::uint8_t control = control_of(hash);
        for (std::size_t index = hash & mask_;; index = (index + 1) & mask_) {
            const std::uint8_t found = controls_[index];
            if (found == 0) return nullptr;
            if (found == control && slots_[index].key == key) return &slots_[index].value;
        }
    }

private:
    struct Slot {
        Key key;
        T value;
    };

    // The low hash bits pick the slot; the top seven are independent of them.
    static std::uint8_t control_of(std::uint64_t hash) noexcept {
        return static_cast<std::uint8_t>(0x80U | (hash >> 57));
    }

    std::size_t slot_count_ = 0;
    std::size_t mask_ = 0;
    std::size_t size_ = 0;
    std::unique_ptr<std::uint8_t[]> controls_;
    std::unique_ptr<Slot[]> slots_;
};

}  // namespace target_encoder
