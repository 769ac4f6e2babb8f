#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <fstream>
#include <new>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "target_encoder/buffer.hpp"

namespace target_encoder {
namespace {

// Whether [start, start + bytes) lies in one mapping. Neighbouring mappings
// of the same kind show as one, so a mapping's own bounds are not known.
bool is_mapped(const void* start, std::size_t bytes) {
    std::ifstream maps("/proc/self/maps");
    const auto first = reinterpret_cast<std::uintptr_t>(start);
    for (std::string line; std::getline(maps, line);) {
        std::istringstream fields(line);
        std::uintptr_t low = 0;
        std::uintptr_t high = 0;
        char dash = 0;
        fields >> std::hex >> low >> dash >> high;
        if (low <= first && first < high) return high - first >= bytes;
    }
    return false;
}

// The bytes of the mapping a block of `count` doubles gets: whole huge pages.
std::size_t mapped_size(std::size_t count) {
    constexpr std::size_t huge_page = std::size_t{2} << 20;
    return (count * sizeof(double) + huge_page - 1) / huge_page * huge_page;
}

TEST(Block, LargeBlocksAreMappedWholeSmallOnesComeFromTheAllocator) {
    {
        Block<double> small = uninitialized_block<double>(mapped_block_elements<double> - 1);
        EXPECT_EQ(small.get_deleter().mapped_bytes, 0U);
        small[0] = 1;
    }
    const std::size_t count = (mapped_block_elements<double> * 3) + 5;
    Block<double> large = uninitialized_block<double>(count);
    EXPECT_EQ(large.get_deleter().mapped_bytes, count * sizeof(double));
    EXPECT_TRUE(is_mapped(large.get(), mapped_size(count)));
    large[0] = 1;
    large[count - 1] = 2;
}

// A freed mapping stays only for the engine's next block of its own size:
// a block of another size gets a mapping of its own, and one too large to
// keep is unmapped at once.
TEST(Block, AFreedMappingIsHandedOnlyToTheNextBlockOfItsSize) {
    const std::size_t count = (mapped_block_elements<double> * 5) + 3;
    void* freed = nullptr;
    {
        Block<double> first = uninitialized_block<double>(count);
        first[count - 1] = 1;
        freed = first.get();
    }
    EXPECT_TRUE(is_mapped(freed, mapped_size(count)));
    {
        const std::size_t larger = count + mapped_block_elements<double>;
        Block<double> other = uninitialized_block<double>(larger);
        EXPECT_NE(static_cast<void*>(other.get()), freed);
        EXPECT_TRUE(is_mapped(other.get(), mapped_size(larger)));
        other[larger - 1] = 2;
    }
    {
        Block<double> again = uninitialized_block<double>(count - 1);
        EXPECT_EQ(static_cast<void*>(again.get()), freed);
        again[count - 2] = 3;
    }
    const std::size_t huge = std::size_t{160} << 17;  // 160 MiB of doubles
    void* unmapped = nullptr;
    {
        Block<double> block = uninitialized_block<double>(huge);
        block[huge - 1] = 4;
        unmapped = block.get();
    }
    EXPECT_FALSE(is_mapped(unmapped, mapped_size(huge)));
}

// Mappings of several sizes are kept at once, since a call frees buffers of
// several; all of them together no more than a budget, the one freed last
// kept and the oldest unmapped to make room for it.
TEST(Block, FreedMappingsOfSeveralSizesAreKeptWithinABudget) {
    const auto freed_block = [](std::size_t count) {
        Block<double> block = uninitialized_block<double>(count);
        block[count - 1] = 1;
        return static_cast<void*>(block.get());
    };
    const std::size_t small_counts[] = {mapped_block_elements<double>, mapped_block_elements<double> * 2,
                                        mapped_block_elements<double> * 4};
    std::vector<void*> freed_small;
    for (const std::size_t count : small_counts) freed_small.push_back(freed_block(count));
    for (std::size_t block = 0; block < freed_small.size(); ++block) {
        EXPECT_TRUE(is_mapped(freed_small[block], mapped_size(small_counts[block]))) << small_counts[block];
    }
    // Three of about 100 MiB: the budget of 256 MiB holds two of them.
    const std::size_t large_counts[] = {std::size_t{100} << 17, std::size_t{110} << 17, std::size_t{120} << 17};
    std::vector<void*> freed;
    for (const std::size_t count : large_counts) freed.push_back(freed_block(count));
    std::size_t kept_bytes = 0;
    for (std::size_t block = 0; block < freed.size(); ++block) {
        if (is_mapped(freed[block], mapped_size(large_counts[block]))) kept_bytes += mapped_size(large_counts[block]);
    }
    EXPECT_LE(kept_bytes, std::size_t{256} << 20);
    EXPECT_TRUE(is_mapped(freed.back(), mapped_size(large_counts[2])));
}

// Threads freeing and taking blocks of three sizes at once, one of them
// large enough that the budget turns some away: every block is its
// holder's alone while it is held.
TEST(Block, NoMappingIsHandedToTwoBlocksAtOnce) {
    const std::size_t sizes[] = {mapped_block_elements<double> * 2, mapped_block_elements<double> * 4,
                                 std::size_t{100} << 17};
    std::atomic<bool> shared{false};
    std::vector<std::thread> threads;
    for (std::uint64_t tag = 1; tag <= 4; ++tag) {
        threads.emplace_back([&, tag] {
            for (std::size_t round = 0; round < 200; ++round) {
                const std::size_t count = sizes[(round + tag) % 3];
                Block<double> block = uninitialized_block<double>(count);
                const std::size_t probes[] = {0, count / 2, count - 1};
                for (const std::size_t probe : probes) block[probe] = static_cast<double>(tag);
                std::this_thread::yield();
                for (const std::size_t probe : probes) {
                    if (block[probe] != static_cast<double>(tag)) shared = true;
                }
            }
        });
    }
    for (std::thread& thread : threads) thread.join();
    EXPECT_FALSE(shared);
}

TEST(Block, ACountBeyondTheAddressSpaceIsABadAllocation) {
    EXPECT_THROW(uninitialized_block<double>(SIZE_MAX / 4), std::bad_alloc);
    EXPECT_THROW(uninitialized_block<double>(SIZE_MAX / 16), std::bad_alloc);
}

}  // namespace
}  // namespace target_encoder
