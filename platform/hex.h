// Hexadecimal digits, both ways: the one conversion the library uses.
#ifndef QUILAN_PLATFORM_HEX_H
#define QUILAN_PLATFORM_HEX_H

// The lower-case digits as a literal, so that an exported table can be made
// of the same text.
#define QN_HEX_DIGITS "0123456789abcdef"

namespace quilan::detail {

inline constexpr char kHexDigits[] = QN_HEX_DIGITS;

// The value of a hexadecimal digit of either case, or -1.
constexpr int hex_value(char c)
{
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return -1;
}

// The lower-case digit of the low 4 bits of v.
constexpr char hex_digit(unsigned v) { return kHexDigits[v & 15]; }

// The two lower-case digits of a byte, high one first.
inline void put_hex_byte(char *out, unsigned char b)
{
    out[0] = hex_digit(b >> 4);
    out[1] = hex_digit(b);
}

// The byte written as two digits of either case, or -1.
constexpr int hex_byte(const char *s)
{
    const int hi = hex_value(s[0]);
    const int lo = hi < 0 ? -1 : hex_value(s[1]);
    return lo < 0 ? -1 : hi << 4 | lo;
}

}  // namespace quilan::detail

#endif
