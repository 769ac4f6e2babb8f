#pragma once

#include <bit>
#include <cmath>
#include <compare>
#include <concepts>
#include <cstdint>
#include <limits>

namespace target_encoder {

template <std::floating_point T>
struct FloatBits;
template <>
struct FloatBits<float> {
    using type = std::uint32_t;
};
template <>
struct FloatBits<double> {
    using type = std::uint64_t;
};

// A category key: the float exactly as given, compared so that all NaNs are
// one category (above every number) and -0.0 and +0.0 are one category.
template <std::floating_point T>
struct OrderedFloat {
    using Bits = typename FloatBits<T>::type;

    T value;

    friend bool operator==(OrderedFloat a, OrderedFloat b) noexcept {
        if (std::isnan(a.value) || std::isnan(b.value)) {
            return std::isnan(a.value) && std::isnan(b.value);
        }
        return a.value == b.value;
    }

    friend std::strong_ordering operator<=>(OrderedFloat a, OrderedFloat b) noexcept {
        return a.sort_bits() <=> b.sort_bits();
    }

    // An unsigned integer whose order is the key order and whose equality is
    // the key equality, so sorting and grouping can work on plain integers.
    Bits sort_bits() const noexcept {
        constexpr Bits sign = Bits{1} << (sizeof(Bits) * 8 - 1);
        const Bits bits = std::bit_cast<Bits>(canonical());
        return (bits & sign) ? ~bits : (bits | sign);
    }

    // The representative of the key's category: one NaN, one zero.
    T canonical() const noexcept {
        if (std::isnan(value)) return std::numeric_limits<T>::quiet_NaN();
        if (value == T{0}) return T{0};
        return value;
    }

    static OrderedFloat from_sort_bits(Bits sorted) noexcept {
        constexpr Bits sign = Bits{1} << (sizeof(Bits) * 8 - 1);
        const Bits bits = (sorted & sign) ? (sorted & ~sign) : ~sorted;
        return OrderedFloat{std::bit_cast<T>(bits)};
    }

    // The 64-bit image that the hash is computed over. Widening to double is
    // exact, so equal keys of either width share one image.
    std::uint64_t hash_image() const noexcept {
        if (std::isnan(value)) return 0x7ff8000000000000ULL;
        if (value == T{0}) return 0;
        return std::bit_cast<std::uint64_t>(static_cast<double>(value));
    }

    // 64-bit FNV-1a over the image's eight bytes, least significant first.
    std::uint64_t hash() const noexcept {
        std::uint64_t image = hash_image();
        std::uint64_t h = 0xcbf29ce484222325ULL;
        for (int i = 0; i < 8; ++i) {
            h ^= image & 0xffU;
            h *= 0x100000001b3ULL;
            image >>= 8;
        }
        return h;
    }
};

}  // namespace target_encoder
