#pragma once

#include <algorithm>
#include <array>
#include <concepts>
#include <cstdint>
#include <limits>
#include <span>

#include "row_chunks.hpp"
#include "strided.hpp"

// Integer columns coded by each value's offset from a least value: a code
// without hashing for whole numbers that span few values.
namespace target_encoder {

// The least and greatest of some whole numbers; greatest < least while there are none.
struct WholeNumberBounds {
    std::int64_t least = std::numeric_limits<std::int64_t>::max();
    std::int64_t greatest = std::numeric_limits<std::int64_t>::min();

    void include(const WholeNumberBounds& other) noexcept {
        least = std::min(least, other.least);
        greatest = std::max(greatest, other.greatest);
    }
};

// The bounds of the values in `rows`. Every value of an integer type of at
// most 32 bits, or a signed one of 64, fits an int64.
template <std::integral Value>
    requires(std::signed_integral<Value> || sizeof(Value) <= 4)
WholeNumberBounds bounds_of(StridedVector<const Value> values, IndexRange rows) noexcept {
    if (rows.first == rows.end) return {};
    // Four bounds of each kind, every fourth row's: four short chains of
    // comparisons rather than one long one.
    constexpr std::size_t chains = 4;
    std::array<Value, chains> least;
    std::array<Value, chains> greatest;
    least.fill(std::numeric_limits<Value>::max());
    greatest.fill(std::numeric_limits<Value>::min());
    std::size_t row = rows.first;
    for (; row + chains <= rows.end; row += chains) {
        for (std::size_t chain = 0; chain < chains; ++chain) {
            least[chain] = std::min(least[chain], values[row + chain]);
            greatest[chain] = std::max(greatest[chain], values[row + chain]);
        }
    }
    for (; row < rows.end; ++row) {
        least[0] = std::min(least[0], values[row]);
        greatest[0] = std::max(greatest[0], values[row]);
    }
    return {static_cast<std::int64_t>(std::ranges::min(least)), static_cast<std::int64_t>(std::ranges::max(greatest))};
}

// Writes to each row in `rows` its value's offset from `least` when it is
// at most `span`, else `outside`. The offset is taken modulo 2**64, so a
// value below `least` is outside too.
template <std::integral Value, std::signed_integral Code>
    requires(std::signed_integral<Value> || sizeof(Value) <= 4)
void write_offset_codes(StridedVector<const Value> values, std::int64_t least, std::uint64_t span, Code outside,
                        std::span<Code> codes, IndexRange rows) noexcept {
    const auto origin = static_cast<std::uint64_t>(least);
    for (std::size_t row = rows.first; row < rows.end; ++row) {
        const std::uint64_t offset = static_cast<std::uint64_t>(static_cast<std::int64_t>(values[row])) - origin;
        codes[row] = offset <= span ? static_cast<Code>(offset) : outside;
    }
}

}  // namespace target_encoder
