/*
 * Checks that FewCategories<T>, fitted on a handful of keys, finds a key's category by float
 * equality. Both zeros are one category, every NaN bit pattern is one category, and a key no row
 * had finds nothing. table_of fits each table so that every encoding names a row, which lets each
 * case give its expected category as a number. The suite runs once for float and once for double.
 */
#include <gtest/gtest.h>

#include <bit>
#include <cstddef>
#include <limits>
#include <optional>
#include <span>
#include <vector>

#include "as_vector.hpp"
#include "target_encoder/few_categories.hpp"

namespace target_encoder {
namespace {

using Widths = testing::Types<float, double>;

template <class T>
class FewCategoriesLookup : public testing::Test {};
// Each TYPED_TEST below is instantiated once for float and once for double.
TYPED_TEST_SUITE(FewCategoriesLookup, Widths);

// Each category's encoding is its first target, so a lookup shows which
// category it found.
template <class T>
FewCategories<T> table_of(const std::vector<T>& keys) {
    // Row r gets target r + 1, so keys {T(5), T(-0.0)} carry targets {1, 2}. A lookup of +0.0 then
    // expects 2, the row of -0.0.
    std::vector<T> targets(keys.size());
    for (std::size_t row = 0; row < keys.size(); ++row) targets[row] = static_cast<T>(row + 1);
    FewCategories<T> table;
    // The third argument is the row count, so every key takes part in the fit.
    const bool fitted = FewCategories<T>::fit(
        as_vector(keys), as_vector(targets), keys.size(), [](std::span<const T> taken) { return taken.front(); },
        table);
    // A failed fit is reported, but the table is still returned, so the case's lookup still runs
    // and reports too.
    EXPECT_TRUE(fitted);
    return table;
}

// Keys are one category when equal as floats, every NaN one category of its
// own; slots no category fills match nothing, signalling NaNs included.
TYPED_TEST(FewCategoriesLookup, FindsTheCategoryOfEveryEqualKey) {
    using T = TypeParam;
    using Limits = std::numeric_limits<T>;
    using Bits = typename OrderedFloat<T>::Bits;
    const T nan = Limits::quiet_NaN();
    // Flips only the sign bit, so this is a NaN whose bits differ from `nan`.
    const T negative_nan = -nan;
    // Setting the lowest mantissa bit of a quiet NaN leaves it a NaN with yet another bit pattern.
    // A lookup by raw bits would therefore miss it.
    const T nan_with_payload = std::bit_cast<T>(static_cast<Bits>(std::bit_cast<Bits>(nan) | 1));
    const T signalling_nan = Limits::signaling_NaN();
    const T infinity = Limits::infinity();
    struct Case {
        const char* name;
        std::vector<T> keys;
        T key;
        std::optional<T> encoding;
    };
    // For "a NaN with a payload", the NaN category comes from row 0 (negative_nan), so its
    // encoding is 1. The four-key cases fill every slot, while {T(1)} leaves slots no category
    // fills.
    const Case cases[] = {
        {"-0.0 finds +0.0", {T(0), T(5)}, T(-0.0), T(1)},
        {"+0.0 finds -0.0", {T(5), T(-0.0)}, T(0), T(2)},
        {"a quiet NaN finds NaN", {T(1), T(2), nan}, nan, T(3)},
        {"a negative NaN finds NaN", {T(1), nan}, negative_nan, T(2)},
        {"a NaN with a payload finds NaN", {negative_nan, T(1)}, nan_with_payload, T(1)},
        {"a signalling NaN finds NaN", {T(1), T(2), T(3), nan}, signalling_nan, T(4)},
        {"NaN without a NaN category", {T(1), T(2)}, nan, std::nullopt},
        {"a signalling NaN in a table with free slots", {T(1)}, signalling_nan, std::nullopt},
        {"infinity", {-infinity, infinity}, infinity, T(2)},
        {"-infinity is not infinity", {infinity}, -infinity, std::nullopt},
        {"the last of four slots", {T(1), T(2), T(3), T(4)}, T(4), T(4)},
        {"an unseen key", {T(1), T(2), T(3), T(4)}, T(2.5), std::nullopt},
        {"the smallest subnormal is not zero", {T(0)}, Limits::denorm_min(), std::nullopt},
    };
    for (const auto& [name, keys, key, encoding] : cases) {
        SCOPED_TRACE(name);
        const FewCategories<T> table = table_of(keys);
        const T* found = table.find(key);
        // ASSERT stops at a case whose presence is wrong, so *encoding is read only when both
        // sides agree a value exists.
        ASSERT_EQ(found != nullptr, encoding.has_value());
        if (found != nullptr) {
            EXPECT_EQ(*found, *encoding);
        }
    }
}

}  // namespace
}  // namespace target_encoder
