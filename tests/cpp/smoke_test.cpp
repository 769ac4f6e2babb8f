/*
 * Checks that OrderedFloat treats NaN and negated NaN as one key.
 */
#include <gtest/gtest.h>
#include "target_encoder/ordered_float.hpp"
TEST(Smoke, NanEqualsNan) { EXPECT_EQ(target_encoder::OrderedFloat<double>{NAN}, target_encoder::OrderedFloat<double>{-NAN}); }
