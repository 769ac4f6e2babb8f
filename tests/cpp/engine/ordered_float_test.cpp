/*
 * Tests OrderedFloat keys for float and double through one typed fixture. All NaNs form one key
 * above every number, and the two zeros form one key. Order is total and follows the numbers,
 * sort_bits round-trips, and the hash is 64-bit FNV-1a over an image that equal values share at
 * both widths. The fixture supplies NaN bit patterns and a strictly ascending list of values, and
 * the tests compare keys pairwise over these lists.
 */
#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <compare>
#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include "target_encoder/ordered_float.hpp"

namespace target_encoder {
namespace {

// Plain 64-bit FNV-1a, byte by byte, for checking the key hash against.
std::uint64_t fnv1a(const unsigned char* bytes, std::size_t count) {
    // Standard 64-bit FNV-1a: each byte is xored in before the multiply, in that order.
    std::uint64_t hash = 0xcbf29ce484222325ULL;
    for (std::size_t index = 0; index < count; ++index) {
        hash ^= bytes[index];
        hash *= 0x100000001b3ULL;
    }
    return hash;
}

std::uint64_t fnv1a_of_little_endian(std::uint64_t image) {
    unsigned char bytes[8];
    // Byte k takes bits 8k to 8k+7, so the low byte is hashed first whatever the host's byte order
    // is.
    for (int index = 0; index < 8; ++index) bytes[index] = static_cast<unsigned char>(image >> (8 * index));
    return fnv1a(bytes, sizeof bytes);
}

template <class T>
class OrderedFloatTest : public testing::Test {
protected:
    using Key = OrderedFloat<T>;
    using Bits = typename Key::Bits;
    using Limits = std::numeric_limits<T>;

    // NaNs of both signs, quiet and signalling, with different payloads.
    static std::vector<T> nans() {
        // sign is the top bit of Bits, 1 << 63 for double and 1 << 31 for float.
        constexpr Bits sign = Bits{1} << (sizeof(Bits) * 8 - 1);
        const Bits quiet = std::bit_cast<Bits>(Limits::quiet_NaN());
        const Bits signalling = std::bit_cast<Bits>(Limits::signaling_NaN());
        // The patterns vary the sign, the quiet bit and the low payload bits. ~Bits{0} sets every
        // bit and is still a NaN.
        return {std::bit_cast<T>(quiet), std::bit_cast<T>(quiet | sign), std::bit_cast<T>(signalling),
                std::bit_cast<T>(quiet | Bits{0x5}), std::bit_cast<T>(~Bits{0})};
    }

    // One representative of every distinct key kind, strictly ascending; NaN last.
    static std::vector<T> ascending_keys() {
        // Tests compare key order with index order, so each entry must be strictly above the one
        // before. Only +0 appears here, since -0 would equal it.
        return {
            -Limits::infinity(),  -Limits::max(), T(-1.5), -Limits::min(), -Limits::denorm_min(), T(0),
            Limits::denorm_min(), Limits::min(),  T(1),    T(1.5),         Limits::max(),         Limits::infinity(),
            Limits::quiet_NaN()};
    }
};

using Widths = testing::Types<float, double>;
// Every TYPED_TEST below runs once for float and once for double.
TYPED_TEST_SUITE(OrderedFloatTest, Widths);

TYPED_TEST(OrderedFloatTest, AllNansAreOneKeyAboveEveryNumber) {
    using Key = typename TestFixture::Key;
    const auto nans = TestFixture::nans();
    for (const TypeParam a : nans) {
        for (const TypeParam b : nans) {
            SCOPED_TRACE(testing::Message() << std::bit_cast<typename TestFixture::Bits>(a) << " vs "
                                            << std::bit_cast<typename TestFixture::Bits>(b));
            EXPECT_TRUE(Key{a} == Key{b});
            EXPECT_EQ(Key{a} <=> Key{b}, std::strong_ordering::equal);
            // Equality must carry through to sort_bits and hash, so all NaNs sort and hash as one
            // category.
            EXPECT_EQ(Key{a}.sort_bits(), Key{b}.sort_bits());
            EXPECT_EQ(Key{a}.hash(), Key{b}.hash());
        }
        for (const TypeParam number : TestFixture::ascending_keys()) {
            // The NaN at the end of the list is skipped, since it would equal a.
            if (std::isnan(number)) continue;
            EXPECT_TRUE(Key{number} < Key{a}) << number;
            EXPECT_FALSE(Key{number} == Key{a}) << number;
        }
    }
}

TYPED_TEST(OrderedFloatTest, NegativeAndPositiveZeroAreOneKey) {
    using Key = typename TestFixture::Key;
    const Key negative{TypeParam(-0.0)};
    const Key positive{TypeParam(0.0)};
    EXPECT_TRUE(negative == positive);
    EXPECT_EQ(negative <=> positive, std::strong_ordering::equal);
    EXPECT_EQ(negative.sort_bits(), positive.sort_bits());
    EXPECT_EQ(negative.hash(), positive.hash());
}

TYPED_TEST(OrderedFloatTest, OrderIsTotalAndFollowsTheNumbers) {
    using Key = typename TestFixture::Key;
    const auto keys = TestFixture::ascending_keys();
    for (std::size_t i = 0; i < keys.size(); ++i) {
        for (std::size_t j = 0; j < keys.size(); ++j) {
            SCOPED_TRACE(testing::Message() << keys[i] << " vs " << keys[j]);
            const Key a{keys[i]};
            const Key b{keys[j]};
            // Comparing indices with <=> gives the expected strong_ordering directly, because the
            // list is strictly ascending.
            EXPECT_EQ(a <=> b, i <=> j);
            EXPECT_EQ(a == b, i == j);
            EXPECT_EQ(a.sort_bits() <=> b.sort_bits(), i <=> j);
        }
    }
}

TYPED_TEST(OrderedFloatTest, SortBitsRoundTripToAnEqualKey) {
    using Key = typename TestFixture::Key;
    auto keys = TestFixture::ascending_keys();
    const auto nans = TestFixture::nans();
    // The extra NaN patterns and -0 are only required to round-trip to an equal key with the same
    // sort bits.
    keys.insert(keys.end(), nans.begin(), nans.end());
    keys.push_back(TypeParam(-0.0));
    for (const TypeParam value : keys) {
        const Key key{value};
        const Key restored = Key::from_sort_bits(key.sort_bits());
        EXPECT_TRUE(restored == key) << value;
        EXPECT_EQ(restored.sort_bits(), key.sort_bits()) << value;
    }
}

TYPED_TEST(OrderedFloatTest, HashIsFnv1aOverTheLittleEndianImage) {
    using Key = typename TestFixture::Key;
    // Both zeros map to an all-zero image, which is why they hash alike.
    EXPECT_EQ(Key{TypeParam(0)}.hash_image(), 0U);
    EXPECT_EQ(Key{TypeParam(-0.0)}.hash_image(), 0U);
    // Every NaN pattern, whatever its sign or payload, maps to one image.
    for (const TypeParam nan : TestFixture::nans()) EXPECT_EQ(Key{nan}.hash_image(), 0x7ff8000000000000ULL);
    // Equal keys of either width share one image, so the image of a number
    // is its value as a double.
    EXPECT_EQ(Key{TypeParam(1.5)}.hash_image(), std::bit_cast<std::uint64_t>(1.5));
    EXPECT_EQ(Key{-TestFixture::Limits::infinity()}.hash_image(),
              std::bit_cast<std::uint64_t>(-std::numeric_limits<double>::infinity()));

    // FNV-1a of eight zero bytes.
    EXPECT_EQ(Key{TypeParam(0)}.hash(), 0xa8c7f832281a39c5ULL);
    // For each listed value the hash must equal the reference FNV-1a of its image taken in
    // little-endian byte order.
    for (const TypeParam value : TestFixture::ascending_keys()) {
        const Key key{value};
        EXPECT_EQ(key.hash(), fnv1a_of_little_endian(key.hash_image())) << value;
    }
}

TEST(OrderedFloatWidths, EqualValuesHashAlikeAtBothWidths) {
    for (const float value : {0.0f, -0.0f, 1.5f, -3.25f, 1e-40f, std::numeric_limits<float>::infinity(),
                              std::numeric_limits<float>::quiet_NaN()}) {
        // 1e-40f is a float subnormal, so even subnormals, infinity and NaN must give the same
        // hash at either width.
        EXPECT_EQ(OrderedFloat<float>{value}.hash(), OrderedFloat<double>{value}.hash()) << value;
    }
}

}  // namespace
}  // namespace target_encoder
