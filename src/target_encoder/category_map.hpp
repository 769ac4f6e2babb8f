#pragma once

#include <algorithm>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <utility>

#include "buffer.hpp"
#include "ordered_float.hpp"

namespace target_encoder {

// The key's own FNV-1a hash.
struct FnvKeyHash {
    template <std::floating_point T>
    std::uint64_t operator()(OrderedFloat<T> key) const noexcept {
        return key.hash();
    }
};

// A 64-bit finaliser (two multiplies, three folds): cheaper than FNV-1a for
// the maps that group a column's rows, which hash every row, and for the
// fitted tables, which hash every cell a transform looks up; and it spreads
// keys that differ only in their high bits (small integers stored as
// floats) over the low bits that pick the slot.
constexpr std::uint64_t mixed_bits(std::uint64_t bits) noexcept {
    bits = (bits ^ (bits >> 33)) * 0xff51afd7ed558ccdULL;
    bits = (bits ^ (bits >> 33)) * 0xc4ceb9fe1a85ec53ULL;
    return bits ^ (bits >> 33);
}

struct MixKeyHash {
    template <std::floating_point T>
    std::uint64_t operator()(OrderedFloat<T> key) const noexcept {
        return mixed_bits(key.sort_bits());
    }
};

// The entries to size a map of `categories` entries for when it is looked
// up once per cell: twice as many while they are few, so that a lookup's
// probes meet fewer taken slots before the key's, for bytes a cache holds
// anyway.
inline std::size_t lookup_room(std::size_t categories) noexcept {
    constexpr std::size_t roomy_categories = std::size_t{1} << 14;
    return categories <= roomy_categories ? 2 * categories : categories;
}

// Open-addressing hash map from a key to a value, with a power-of-two slot
// count kept at most half full and linear probing. Sized up front for the
// entries it is expected to hold, it only grows when given more. Each slot
// has a control byte: zero when empty, else the high bit plus seven bits of
// the hash, so most probes of a wrong slot never compare keys.
template <class Key, class Value, class Hash>
class KeyMap {
public:
    KeyMap() = default;
    explicit KeyMap(std::size_t expected_entries) { allocate(slots_for(expected_entries)); }

    KeyMap(KeyMap&& other) noexcept
        : slot_count_(std::exchange(other.slot_count_, 0)),
          mask_(std::exchange(other.mask_, 0)),
          size_(std::exchange(other.size_, 0)),
          controls_(std::move(other.controls_)),
          slots_(std::move(other.slots_)) {}
    KeyMap& operator=(KeyMap&& other) noexcept {
        KeyMap(std::move(other)).swap(*this);
        return *this;
    }
    void swap(KeyMap& other) noexcept {
        std::swap(slot_count_, other.slot_count_);
        std::swap(mask_, other.mask_);
        std::swap(size_, other.size_);
        std::swap(controls_, other.controls_);
        std::swap(slots_, other.slots_);
    }

    std::size_t size() const noexcept { return size_; }

private:
    struct Slot {
        Key key;
        Value value;
    };

public:
    // What a lookup reads, small enough to copy: a loop that writes its
    // finds keeps its own copy in registers instead of reloading the map
    // after every store. An empty map's one slot is empty.
    class Lookup {
    public:
        // The value stored under the equal key, or null when there is none.
        const Value* find(Key key) const noexcept { return find(key, Hash{}(key)); }

        // The same, for a key whose hash is known.
        const Value* find(Key key, std::uint64_t hash) const noexcept {
            const std::uint8_t control = control_of(hash);
            for (std::size_t index = hash & mask_;; index = (index + 1) & mask_) {
                const std::uint8_t found = controls_[index];
                if (found == 0) return nullptr;
                if (found == control && slots_[index].key == key) return &slots_[index].value;
            }
        }

    private:
        friend class KeyMap;
        static constexpr std::uint8_t no_controls[1] = {0};

        std::size_t mask_ = 0;
        const std::uint8_t* controls_ = no_controls;
        const Slot* slots_ = nullptr;
    };

    Lookup lookup() const noexcept {
        Lookup lookup;
        if (size_ != 0) {
            lookup.mask_ = mask_;
            lookup.controls_ = controls_.get();
            lookup.slots_ = slots_.get();
        }
        return lookup;
    }

    // The value stored under the equal key, or null when there is none.
    const Value* find(Key key) const noexcept { return lookup().find(key); }

    // The same, for a key whose hash is known.
    const Value* find(Key key, std::uint64_t hash) const noexcept { return lookup().find(key, hash); }

    // The value under the equal key, inserting `value` first when there is
    // none; the flag says whether it was inserted.
    std::pair<Value*, bool> try_emplace(Key key, Value value) { return try_emplace(key, value, Hash{}(key)); }

    // The same, for a key whose hash is known.
    std::pair<Value*, bool> try_emplace(Key key, Value value, std::uint64_t hash) {
        if (2 * (size_ + 1) > slot_count_) [[unlikely]] {
            grow();
        }
        const std::uint8_t control = control_of(hash);
        for (std::size_t index = hash & mask_;; index = (index + 1) & mask_) {
            if (controls_[index] == 0) {
                controls_[index] = control;
                slots_[index] = Slot{key, value};
                ++size_;
                return {&slots_[index].value, true};
            }
            if (controls_[index] == control && slots_[index].key == key) return {&slots_[index].value, false};
        }
    }

    // Asks the cache for the first slot a lookup of this hash reads, and
    // its control byte, well before the lookup, so that the misses of
    // several lookups overlap; it changes nothing.
    void prefetch(std::uint64_t hash) const noexcept {
        if (slot_count_ == 0) return;
        const std::size_t index = hash & mask_;
        __builtin_prefetch(&controls_[index]);
        __builtin_prefetch(&slots_[index]);
    }

    // The key in the first slot a lookup of this hash reads, when its
    // control byte matches the hash's; null otherwise.
    const Key* first_candidate(std::uint64_t hash) const noexcept {
        if (slot_count_ == 0) return nullptr;
        const std::size_t index = hash & mask_;
        return controls_[index] == control_of(hash) ? &slots_[index].key : nullptr;
    }

    void insert_or_assign(Key key, Value value) {
        auto [stored, inserted] = try_emplace(key, value);
        if (!inserted) *stored = value;
    }

private:
    static std::size_t slots_for(std::size_t entries) noexcept { return entries == 0 ? 0 : std::bit_ceil(entries * 2); }

    // The low hash bits pick the slot; the top seven are independent of them.
    static std::uint8_t control_of(std::uint64_t hash) noexcept {
        return static_cast<std::uint8_t>(0x80U | (hash >> 57));
    }

    void allocate(std::size_t slot_count) {
        if (slot_count == 0) return;
        controls_ = uninitialized_block<std::uint8_t>(slot_count);
        std::fill_n(controls_.get(), slot_count, std::uint8_t{0});
        slots_ = uninitialized_block<Slot>(slot_count);
        slot_count_ = slot_count;
        mask_ = slot_count - 1;
    }

    // Out of line, so that the lookup around it stays small enough to inline.
    [[gnu::noinline]] void grow() {
        KeyMap old;
        old.swap(*this);
        allocate(old.slot_count_ == 0 ? 16 : old.slot_count_ * 2);
        for (std::size_t index = 0; index < old.slot_count_; ++index) {
            if (old.controls_[index] != 0) try_emplace(old.slots_[index].key, old.slots_[index].value);
        }
    }

    std::size_t slot_count_ = 0;
    std::size_t mask_ = 0;
    std::size_t size_ = 0;
    Block<std::uint8_t> controls_;
    Block<Slot> slots_;
};

// The map from a category's float key, which -0.0 and +0.0 or two NaNs share.
template <std::floating_point T, class Value = T, class Hash = FnvKeyHash>
using CategoryMap = KeyMap<OrderedFloat<T>, Value, Hash>;

}  // namespace target_encoder
