/*
 * Tests WorkDeque, a deque of pointers whose owning thread pushes and pops at one end while other
 * threads steal from the other end. Single-threaded tests fix the order, newest first for pop and
 * oldest first for steal, and check that it survives growth from a small initial capacity. A
 * concurrent test has one owner and two thieves share the deque and counts how many times each
 * item is taken. The deque holds pointers to elements of vectors that the tests own.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "worker_pool/work_deque.hpp"

namespace worker_pool {
namespace {

// Trace: after pushing 0 to 4, steal takes 0, pop takes 4 and then 3, steal takes 1 and pop takes
// 2, the last item.
TEST(WorkDeque, OwnerPopsNewestFirstAndThievesTakeOldest) {
    std::vector<int> items = {0, 1, 2, 3, 4};
    WorkDeque<int> deque;
    EXPECT_TRUE(deque.looks_empty());
    // Empty pop and steal return nullptr at once rather than waiting.
    EXPECT_EQ(deque.pop(), nullptr);
    EXPECT_EQ(deque.steal(), nullptr);
    for (int& item : items) deque.push(&item);
    EXPECT_FALSE(deque.looks_empty());
    EXPECT_EQ(deque.steal(), &items[0]);
    EXPECT_EQ(deque.pop(), &items[4]);
    EXPECT_EQ(deque.pop(), &items[3]);
    EXPECT_EQ(deque.steal(), &items[1]);
    EXPECT_EQ(deque.pop(), &items[2]);
    EXPECT_EQ(deque.pop(), nullptr);
    EXPECT_EQ(deque.steal(), nullptr);
    EXPECT_TRUE(deque.looks_empty());
}

TEST(WorkDeque, GrowsPastItsInitialCapacity) {
    std::vector<int> items(100);
    // An initial capacity of 2 with 100 pushes forces repeated growth, and the order must survive
    // it: steal still sees item 0, and pops return 99 down to 1.
    WorkDeque<int> deque(2);
    for (int& item : items) deque.push(&item);
    EXPECT_EQ(deque.steal(), &items[0]);
    for (std::size_t index = items.size(); index-- > 1;) EXPECT_EQ(deque.pop(), &items[index]) << index;
    EXPECT_EQ(deque.pop(), nullptr);
}

// The owner pushes batches of varying size, outgrowing the small initial
// ring while thieves read from it. It leaves every other batch to the
// thieves (waiting for them only when many items are left) and pops the
// others until empty, racing the thieves for the last item. Every item must
// be taken by exactly one thread.
TEST(WorkDeque, EveryItemIsTakenExactlyOnceUnderConcurrentThieves) {
    constexpr std::size_t item_count = 20000;
    constexpr std::size_t most_left = 64;
    constexpr int thief_count = 2;
    std::vector<int> items(item_count);
    std::vector<std::atomic<int>> taken(item_count);
    // Maps a pointer back to its index and counts it; the counters are atomic because the owner
    // and both thieves increment them.
    const auto take = [&](int* item) { ++taken[static_cast<std::size_t>(item - items.data())]; };
    std::atomic<std::size_t> stolen{0};

    WorkDeque<int> deque(2);
    std::atomic<int> thieves_started{0};
    std::atomic<bool> owner_done{false};
    std::vector<std::thread> thieves;
    for (int thief = 0; thief < thief_count; ++thief) {
        thieves.emplace_back([&] {
            ++thieves_started;
            for (;;) {
                // The flag is read before stealing: the owner sets it only after its final pop
                // found the deque empty and pushes nothing afterwards, so an empty steal that
                // follows a set flag means nothing is left to take.
                const bool finished = owner_done.load();
                if (int* item = deque.steal()) {
                    take(item);
                    ++stolen;
                } else if (finished) {
                    return;
                }
            }
        });
    }
    while (thieves_started.load() < thief_count) std::this_thread::yield();
    std::size_t popped = 0;
    for (std::size_t pushed = 0, batch = 0; pushed < item_count; ++batch) {
        // Batch sizes run 1, 4, 7 up to 67 (1 + 22 * 3) and then repeat.
        const std::size_t batch_size = 1 + batch % 23 * 3;
        for (std::size_t index = 0; index < batch_size && pushed < item_count; ++index) deque.push(&items[pushed++]);
        if (batch % 2 == 0) {
            while (pushed > popped + stolen.load() + most_left) std::this_thread::yield();
        } else {
            // The owner pops until empty, racing the thieves for the last item.
            while (int* item = deque.pop()) {
                take(item);
                ++popped;
            }
        }
    }
    while (int* item = deque.pop()) take(item);
    owner_done = true;
    for (auto& thief : thieves) thief.join();

    // A count of 0 means an item was lost and 2 means it was taken twice.
    for (std::size_t index = 0; index < taken.size(); ++index) EXPECT_EQ(taken[index].load(), 1) << index;
}

}  // namespace
}  // namespace worker_pool
