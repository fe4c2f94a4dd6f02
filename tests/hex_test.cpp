// The hexadecimal helper: every character and every byte, both ways.
#include <gtest/gtest.h>

#include <cctype>
#include <cstdlib>
#include <cstring>

#include "platform/hex.h"
#include "quilan/crypt.h"

using quilan::detail::hex_byte;
using quilan::detail::hex_value;
using quilan::detail::put_hex_byte;

TEST(Hex, DigitValuesOfEveryCharacter)
{
    for (int i = -128; i < 128; ++i) {
        const char c = static_cast<char>(i);
        const char text[2] = {c, '\0'};
        char *end = nullptr;
        const long expected =
            c && std::strchr("0123456789abcdefABCDEF", c) ? std::strtol(text, &end, 16) : -1;
        EXPECT_EQ(hex_value(c), expected) << i;
    }
}

TEST(Hex, EveryByteRoundTripsThroughTwoDigits)
{
    EXPECT_STREQ(qn_hexchars, "0123456789abcdef");
    for (int b = 0; b < 256; ++b) {
        char digits[3] = {};
        put_hex_byte(digits, static_cast<unsigned char>(b));
        // High nibble first: 0xa7 gives index 10, 'a', then index 7, '7'.
        EXPECT_EQ(digits[0], qn_hexchars[b >> 4]);
        EXPECT_EQ(digits[1], qn_hexchars[b & 15]);
        EXPECT_EQ(hex_byte(digits), b);
        // Upper case must decode too; this array has no terminator, so hex_byte may read just two
        // characters.
        const char upper[2] = {static_cast<char>(std::toupper(digits[0])),
                               static_cast<char>(std::toupper(digits[1]))};
        EXPECT_EQ(hex_byte(upper), b);
    }
    // One bad digit in either place, and a string that ends after one digit.
    for (const char *bad : {"g0", "0g", "x1", "1 ", "7"})
        EXPECT_EQ(hex_byte(bad), -1) << bad;
}
