/*
 * Two hex digits form one byte, high digit first.
 */
#include <gtest/gtest.h>
#include "image/hex.h"
TEST(Hex, ConvertsPairs) { EXPECT_EQ(orv7::image::to_hex('a', '0'), 0xA0); }
