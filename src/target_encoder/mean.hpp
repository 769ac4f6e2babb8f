#pragma once

#include <concepts>
#include <cstddef>
#include <optional>
#include <span>

namespace target_encoder {

// Sum at the width of T in a fixed order, so that the result never varies
// with the caller: from eight elements on, eight interleaved partial sums
// are kept, combined pairwise, and the remainder is added left to right.
template <std::floating_point T>
T fixed_order_sum(std::span<const T> values) {
    const std::size_t n = values.size();
    T sum = 0;
    std::size_t next = 0;
    if (n >= 8) {
        T partial[8] = {0, 0, 0, 0, 0, 0, 0, 0};
        for (; next + 8 <= n; next += 8) {
            for (std::size_t lane = 0; lane < 8; ++lane) partial[lane] += values[next + lane];
        }
        sum = (((T{0} + (partial[0] + partial[4])) + (partial[1] + partial[5])) + (partial[2] + partial[6])) +
              (partial[3] + partial[7]);
    }
    for (; next < n; ++next) sum += values[next];
    return sum;
}

// Arithmetic mean at the width of T, absent for an empty sequence.
template <std::floating_point T>
std::optional<T> mean(std::span<const T> values) {
    if (values.empty()) return std::nullopt;
    return fixed_order_sum(values) / static_cast<T>(values.size());
}

}  // namespace target_encoder
