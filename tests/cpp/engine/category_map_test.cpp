/*
 * Typed tests, over float and double, of CategoryMap keyed by OrderedFloat. They cover lookups in
 * empty maps, exact matches against near misses, every NaN as one key and both zeros as one key,
 * replacement when an equal key is inserted again, many keys sharing one probe cluster, filling a
 * map exactly to the size it was built for, and growth beyond that size.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <vector>

#include "target_encoder/category_map.hpp"

namespace target_encoder {
namespace {

// The fixture only supplies shorthand types and the search for colliding keys.
template <class T>
class CategoryMapTest : public testing::Test {
protected:
    using Key = OrderedFloat<T>;
    using Limits = std::numeric_limits<T>;

    // Whole numbers whose hashes agree in the low 12 bits, all ones: in any
    // table of up to 4096 slots they share the last slot as their home, so
    // they pile up in one probe sequence that wraps around to slot zero.
    static std::vector<T> keys_homed_in_last_slot(std::size_t count) {
        // The returned vector may hold fewer than count keys; the caller checks its size.
        std::vector<T> keys;
        // Candidates stay below 2^24, so each one is exactly representable in float as well as
        // double, and the cast keeps it whole.
        for (std::uint32_t candidate = 0; keys.size() < count && candidate < (1U << 24); ++candidate) {
            const T key = static_cast<T>(candidate);
            // The key is kept only when its hash's low 12 bits are all ones.
            if ((Key{key}.hash() & 0xfffU) == 0xfffU) keys.push_back(key);
        }
        return keys;
    }
};

using Widths = testing::Types<float, double>;
TYPED_TEST_SUITE(CategoryMapTest, Widths);

TYPED_TEST(CategoryMapTest, EmptyMapsFindNothing) {
    using Map = CategoryMap<TypeParam>;
    // A default-built map, one sized for zero keys and one sized for eight but left empty must all
    // return nullptr, even for a NaN key.
    const Map unsized;
    const Map sized_for_none(0);
    const Map sized_but_unfilled(8);
    for (const TypeParam key : {TypeParam(0), TypeParam(1), TestFixture::Limits::quiet_NaN()}) {
        EXPECT_EQ(unsized.find(typename TestFixture::Key{key}), nullptr);
        EXPECT_EQ(sized_for_none.find(typename TestFixture::Key{key}), nullptr);
        EXPECT_EQ(sized_but_unfilled.find(typename TestFixture::Key{key}), nullptr);
    }
}

TYPED_TEST(CategoryMapTest, FindsEveryStoredKeyAndNoOther) {
    using Key = typename TestFixture::Key;
    using Limits = typename TestFixture::Limits;
    // The stored keys include both infinities and NaN; each maps to its own index, so a lookup
    // that lands on the wrong entry returns a wrong value.
    const std::vector<TypeParam> stored = {-Limits::infinity(), TypeParam(-1.5),    TypeParam(0),       TypeParam(1),
                                           TypeParam(2.5),      Limits::infinity(), Limits::quiet_NaN()};
    CategoryMap<TypeParam> map(stored.size());
    for (std::size_t index = 0; index < stored.size(); ++index) {
        map.insert_or_assign(Key{stored[index]}, static_cast<TypeParam>(index));
    }
    EXPECT_EQ(map.size(), stored.size());
    for (std::size_t index = 0; index < stored.size(); ++index) {
        const TypeParam* found = map.find(Key{stored[index]});
        ASSERT_NE(found, nullptr) << stored[index];
        EXPECT_EQ(*found, static_cast<TypeParam>(index)) << stored[index];
    }
    // denorm_min differs from the stored zero only in its lowest bit, and max is the largest
    // finite value below the stored infinity, so a match must compare whole keys.
    for (const TypeParam missing : {TypeParam(-2), TypeParam(3), Limits::max(), Limits::denorm_min()}) {
        EXPECT_EQ(map.find(Key{missing}), nullptr) << missing;
    }
}

TYPED_TEST(CategoryMapTest, NanAndZeroLookupsFindTheStoredEntry) {
    using Key = typename TestFixture::Key;
    using Limits = typename TestFixture::Limits;
    CategoryMap<TypeParam> map(2);
    // The entry is stored under a negative NaN, yet positive, negative and signaling NaN lookups
    // all return 7.
    map.insert_or_assign(Key{-Limits::quiet_NaN()}, TypeParam(7));
    // The entry is stored under -0.0, and both 0.0 and -0.0 lookups return 8.
    map.insert_or_assign(Key{TypeParam(-0.0)}, TypeParam(8));
    for (const TypeParam nan : {Limits::quiet_NaN(), -Limits::quiet_NaN(), Limits::signaling_NaN()}) {
        const TypeParam* found = map.find(Key{nan});
        ASSERT_NE(found, nullptr);
        EXPECT_EQ(*found, TypeParam(7));
    }
    for (const TypeParam zero : {TypeParam(0.0), TypeParam(-0.0)}) {
        const TypeParam* found = map.find(Key{zero});
        ASSERT_NE(found, nullptr);
        EXPECT_EQ(*found, TypeParam(8));
    }
}

TYPED_TEST(CategoryMapTest, InsertingAnEqualKeyReplacesTheValue) {
    using Key = typename TestFixture::Key;
    using Limits = typename TestFixture::Limits;
    CategoryMap<TypeParam> map(3);
    map.insert_or_assign(Key{TypeParam(-0.0)}, TypeParam(1));
    map.insert_or_assign(Key{Limits::quiet_NaN()}, TypeParam(2));
    map.insert_or_assign(Key{TypeParam(5)}, TypeParam(3));
    map.insert_or_assign(Key{TypeParam(0.0)}, TypeParam(10));
    map.insert_or_assign(Key{-Limits::quiet_NaN()}, TypeParam(20));
    // Each of these three inserts is equal under OrderedFloat to one already stored: 0.0 to -0.0,
    // -NaN to NaN, 5 to 5. So the size stays 3 and the later value wins.
    map.insert_or_assign(Key{TypeParam(5)}, TypeParam(30));
    EXPECT_EQ(map.size(), 3U);
    EXPECT_EQ(*map.find(Key{TypeParam(-0.0)}), TypeParam(10));
    EXPECT_EQ(*map.find(Key{Limits::quiet_NaN()}), TypeParam(20));
    EXPECT_EQ(*map.find(Key{TypeParam(5)}), TypeParam(30));
}

TYPED_TEST(CategoryMapTest, KeysSharingAHomeSlotAreAllKeptApart) {
    using Key = typename TestFixture::Key;
    // Of the 48 colliding keys, 32 are stored and 16 are kept back for lookups that must miss.
    const auto colliding = TestFixture::keys_homed_in_last_slot(48);
    ASSERT_EQ(colliding.size(), 48U) << "too few whole numbers share a home slot";
    const std::size_t stored_count = 32;
    // The map is sized for exactly the 32 keys, so the cluster fills the table as densely as its
    // sizing allows.
    CategoryMap<TypeParam> map(stored_count);
    for (std::size_t index = 0; index < stored_count; ++index) {
        map.insert_or_assign(Key{colliding[index]}, static_cast<TypeParam>(index));
    }
    ASSERT_EQ(map.size(), stored_count);
    for (std::size_t index = 0; index < stored_count; ++index) {
        const TypeParam* found = map.find(Key{colliding[index]});
        ASSERT_NE(found, nullptr) << colliding[index];
        EXPECT_EQ(*found, static_cast<TypeParam>(index)) << colliding[index];
    }
    // Same home slot, never stored: the probe must walk the whole cluster
    // and compare keys, not just the control bytes.
    for (std::size_t index = stored_count; index < colliding.size(); ++index) {
        EXPECT_EQ(map.find(Key{colliding[index]}), nullptr) << colliding[index];
    }
}

TYPED_TEST(CategoryMapTest, FilledToItsSizeEveryKeyIsFound) {
    using Key = typename TestFixture::Key;
    // Counts 1, 2 and 3 test the smallest tables; the keys index - 50 run through negatives, zero
    // and positives.
    for (const std::size_t count : {1U, 2U, 3U, 5U, 8U, 100U, 1000U}) {
        CategoryMap<TypeParam> map(count);
        for (std::size_t index = 0; index < count; ++index) {
            map.insert_or_assign(Key{static_cast<TypeParam>(index) - TypeParam(50)}, static_cast<TypeParam>(index));
        }
        EXPECT_EQ(map.size(), count);
        for (std::size_t index = 0; index < count; ++index) {
            const TypeParam* found = map.find(Key{static_cast<TypeParam>(index) - TypeParam(50)});
            ASSERT_NE(found, nullptr) << "count " << count << " index " << index;
            EXPECT_EQ(*found, static_cast<TypeParam>(index));
        }
        // The key count - 50 is the next one past those stored. For count 1 that means -50 is
        // stored and -49 must miss.
        EXPECT_EQ(map.find(Key{static_cast<TypeParam>(count) - TypeParam(50)}), nullptr) << count;
    }
}

TYPED_TEST(CategoryMapTest, GrowsWhenGivenMoreKeysThanExpected) {
    using Key = typename TestFixture::Key;
    // Sizing for 0 or 2 keys and then inserting 500 forces several growths. The values are -key,
    // so an entry moved to the wrong key during a rehash would show.
    for (const std::size_t expected : {0U, 2U}) {
        CategoryMap<TypeParam> map(expected);
        for (int key = 0; key < 500; ++key) map.insert_or_assign(Key{TypeParam(key)}, TypeParam(-key));
        EXPECT_EQ(map.size(), 500U);
        for (int key = 0; key < 500; ++key) {
            const TypeParam* found = map.find(Key{TypeParam(key)});
            ASSERT_NE(found, nullptr) << key;
            EXPECT_EQ(*found, TypeParam(-key));
        }
    }
}

}  // namespace
}  // namespace target_encoder
