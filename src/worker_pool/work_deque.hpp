#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <vector>

namespace worker_pool {

// Chase-Lev work-stealing deque of pointers. The owning thread pushes and
// pops at the bottom; any thread steals from the top. The ring grows when
// full; retired rings stay alive until the deque dies, because a thief may
// still be reading from one.
template <class Item>
class WorkDeque {
public:
    explicit WorkDeque(std::int64_t initial_capacity = 64) : ring_(new Ring(initial_capacity)) {
        rings_.emplace_back(ring_.load(std::memory_order_relaxed));
    }

    WorkDeque(const WorkDeque&) = delete;
    WorkDeque& operator=(const WorkDeque&) = delete;

    // Owner only. When the ring cannot grow, throws with the item not pushed.
    void push(Item* item) {
        const std::int64_t bottom = bottom_.load(std::memory_order_relaxed);
        // Acquire: a thief's advance of top must be seen before its slot is reused.
        const std::int64_t top = top_.load(std::memory_order_acquire);
        Ring* ring = ring_.load(std::memory_order_relaxed);
        if (bottom - top >= ring->capacity) ring = grow(ring, top, bottom);
        ring->put(bottom, item);
        // Release: a thief that sees the new bottom also sees the item and
        // everything the owner wrote into it before pushing.
        bottom_.store(bottom + 1, std::memory_order_release);
    }

    // Owner only. Null when empty or when a thief won the last item.
    Item* pop() noexcept {
        const std::int64_t bottom = bottom_.load(std::memory_order_relaxed) - 1;
        Ring* ring = ring_.load(std::memory_order_relaxed);
        // Sequentially consistent store then load: together with the thief's
        // sequentially consistent load of top then bottom, owner and thief
        // cannot both miss each other's claim on the last item.
        bottom_.store(bottom, std::memory_order_seq_cst);
        std::int64_t top = top_.load(std::memory_order_seq_cst);
        if (top > bottom) {
            bottom_.store(bottom + 1, std::memory_order_relaxed);
            return nullptr;
        }
        Item* item = ring->get(bottom);
        if (top == bottom) {
            // The last item: race the thieves for it through top.
            if (!top_.compare_exchange_strong(top, top + 1, std::memory_order_seq_cst, std::memory_order_relaxed)) {
                item = nullptr;
            }
            bottom_.store(bottom + 1, std::memory_order_relaxed);
        }
        return item;
    }

    // Any thread. Null when empty or when another thread won the race.
    Item* steal() noexcept {
        std::int64_t top = top_.load(std::memory_order_seq_cst);
        // Acquire pairs with push's release of bottom (the item is published).
        const std::int64_t bottom = bottom_.load(std::memory_order_seq_cst);
        if (top >= bottom) return nullptr;
        // Acquire pairs with grow's release, so the copied items are visible.
        Ring* ring = ring_.load(std::memory_order_acquire);
        Item* item = ring->get(top);
        // The claim: only one thread advances top past this slot.
        if (!top_.compare_exchange_strong(top, top + 1, std::memory_order_seq_cst, std::memory_order_relaxed)) {
            return nullptr;
        }
        return item;
    }

    bool looks_empty() const noexcept {
        return bottom_.load(std::memory_order_relaxed) <= top_.load(std::memory_order_relaxed);
    }

private:
    struct Ring {
        explicit Ring(std::int64_t capacity_)
            : capacity(capacity_), items(new std::atomic<Item*>[static_cast<std::size_t>(capacity_)]) {}
        // Slots are atomic so a thief reading a slot the owner is refilling is
        // not a data race; the top claim decides whose item it was.
        void put(std::int64_t index, Item* item) noexcept {
            items[static_cast<std::size_t>(index & (capacity - 1))].store(item, std::memory_order_relaxed);
        }
        Item* get(std::int64_t index) const noexcept {
            return items[static_cast<std::size_t>(index & (capacity - 1))].load(std::memory_order_relaxed);
        }
        std::int64_t capacity;
        std::unique_ptr<std::atomic<Item*>[]> items;
    };

    Ring* grow(Ring* old_ring, std::int64_t top, std::int64_t bottom) {
        auto bigger = std::make_unique<Ring>(old_ring->capacity * 2);
        for (std::int64_t index = top; index < bottom; ++index) bigger->put(index, old_ring->get(index));
        Ring* ring = bigger.get();
        rings_.push_back(std::move(bigger));
        ring_.store(ring, std::memory_order_release);
        return ring;
    }

    std::atomic<std::int64_t> top_{0};
    std::atomic<std::int64_t> bottom_{0};
    std::atomic<Ring*> ring_;
    std::vector<std::unique_ptr<Ring>> rings_;  // owner only
};

}  // namespace worker_pool
