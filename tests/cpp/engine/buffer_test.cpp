#include <gtest/gtest.h>

#include <cstdint>
#include <fstream>
#include <new>
#include <sstream>
#include <string>

#include "target_encoder/buffer.hpp"

namespace target_encoder {
namespace {

// Whether [start, start + bytes) is the whole of one mapping of its own.
bool is_own_mapping(const void* start, std::size_t bytes) {
    std::ifstream maps("/proc/self/maps");
    const auto first = reinterpret_cast<std::uintptr_t>(start);
    for (std::string line; std::getline(maps, line);) {
        std::istringstream fields(line);
        std::uintptr_t low = 0;
        std::uintptr_t high = 0;
        char dash = 0;
        fields >> std::hex >> low >> dash >> high;
        if (low <= first && first < high) return low == first && high - low == bytes;
    }
    return false;
}

TEST(Block, LargeBlocksAreMappedAndUnmappedWholeSmallOnesComeFromTheAllocator) {
    {
        Block<double> small = uninitialized_block<double>(mapped_block_elements<double> - 1);
        EXPECT_EQ(small.get_deleter().mapped_bytes, 0U);
        small[0] = 1;
    }
    const std::size_t count = mapped_block_elements<double> * 3;
    const void* start = nullptr;
    {
        Block<double> large = uninitialized_block<double>(count);
        start = large.get();
        EXPECT_EQ(large.get_deleter().mapped_bytes, count * sizeof(double));
        EXPECT_TRUE(is_own_mapping(start, count * sizeof(double)));
        large[0] = 1;
        large[count - 1] = 2;
    }
    // Nothing of the block, nor its advice, stays behind for others to be handed.
    EXPECT_FALSE(is_own_mapping(start, count * sizeof(double)));
}

TEST(Block, ACountBeyondTheAddressSpaceIsABadAllocation) {
    EXPECT_THROW(uninitialized_block<double>(SIZE_MAX / 4), std::bad_alloc);
    EXPECT_THROW(uninitialized_block<double>(SIZE_MAX / 16), std::bad_alloc);
}

}  // namespace
}  // namespace target_encoder
