#pragma once

#include <vector>

#include "target_encoder/strided.hpp"

namespace target_encoder {

// A vector's values as the one-column view the engine reads.
template <class T>
StridedVector<const T> as_vector(const std::vector<T>& values) {
    return {values.data(), values.size(), 1};
}

}  // namespace target_encoder
