/*
 * Tests WorkDeque, which holds item pointers. The owner pushes and pops at the newest end while
 * steal takes from the oldest, and empty takes return nullptr. The deque grows past its starting
 * capacity, and under three concurrent thieves each item is taken exactly once.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "target_encoder/work_deque.hpp"

namespace target_encoder {
namespace {

TEST(WorkDeque, OwnerPopsNewestFirstAndThievesTakeOldest) {
    std::vector<int> items = {0, 1, 2, 3, 4};
    WorkDeque<int> deque;
    EXPECT_TRUE(deque.looks_empty());
    EXPECT_EQ(deque.pop(), nullptr);
    EXPECT_EQ(deque.steal(), nullptr);
    for (int& item : items) deque.push(&item);
    EXPECT_FALSE(deque.looks_empty());
    // After pushing items 0 to 4, steal gets 0, pop gets 4 then 3, and steal gets 1. The final pop
    // gets 2, after which the deque is empty.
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
    // Starting from a capacity of 2, the 100 pushes force repeated growth, and order must survive
    // it.
    WorkDeque<int> deque(2);
    for (int& item : items) deque.push(&item);
    EXPECT_EQ(deque.steal(), &items[0]);
    // index runs from 99 down to 1, since item 0 was already stolen.
    for (std::size_t index = items.size(); index-- > 1;) EXPECT_EQ(deque.pop(), &items[index]) << index;
    EXPECT_EQ(deque.pop(), nullptr);
}

// The owner pushes (popping now and then) while thieves steal; a small
// initial ring makes it grow while thieves read from it. Every item must be
// taken by exactly one thread.
TEST(WorkDeque, EveryItemIsTakenExactlyOnceUnderConcurrentThieves) {
    constexpr int item_count = 20000;
    constexpr int thief_count = 3;
    std::vector<int> items(item_count);
    std::vector<std::atomic<int>> taken(item_count);
    // Each item's counter is found from its position in items. The counters are atomic because the
    // owner and the thieves increment them concurrently.
    const auto take = [&](int* item) { ++taken[static_cast<std::size_t>(item - items.data())]; };

    WorkDeque<int> deque(4);
    std::atomic<bool> owner_done{false};
    std::vector<std::thread> thieves;
    for (int thief = 0; thief < thief_count; ++thief) {
        thieves.emplace_back([&] {
            for (;;) {
                // owner_done is read before stealing, so a true value means every push already
                // happened and an empty deque seen afterwards stays empty.
                const bool finished = owner_done.load();
                if (int* item = deque.steal()) {
                    take(item);
                } else if (finished && deque.looks_empty()) {
                    return;
                }
            }
        });
    }
    for (int index = 0; index < item_count; ++index) {
        deque.push(&items[static_cast<std::size_t>(index)]);
        // The owner pops after every third push, so pops race with steals for the newest items.
        if (index % 3 == 0) {
            if (int* item = deque.pop()) take(item);
        }
    }
    // The owner drains what the thieves have not taken before signalling that it is done.
    while (!deque.looks_empty()) {
        if (int* item = deque.pop()) take(item);
    }
    owner_done = true;
    for (auto& thief : thieves) thief.join();

    // A count of 0 means an item was lost, and a count of 2 means it was taken twice.
    for (std::size_t index = 0; index < taken.size(); ++index) EXPECT_EQ(taken[index].load(), 1) << index;
}

}  // namespace
}  // namespace target_encoder
