// Reading decimal numbers from element text: leading white space, an
// optional sign, digits up to the first non-digit; no digits read as 0.
// Overflow clamps silently and errno is never touched.
#ifndef QUILAN_ELEM_DECIMAL_H
#define QUILAN_ELEM_DECIMAL_H

#include <cstdint>

namespace quilan::detail {

struct decimal_text {
    bool negative = false;
    bool overflow = false;   // the magnitude did not fit in 64 bits
    uint64_t magnitude = 0;  // saturated at UINT64_MAX
};

inline decimal_text scan_decimal(const char *s)
{
    decimal_text d;
    if (!s)
        return d;
    while (*s == ' ' || (*s >= '\t' && *s <= '\r'))
        ++s;
    if (*s == '+' || *s == '-')
        d.negative = (*s++ == '-');
    for (; *s >= '0' && *s <= '9'; ++s) {
        const unsigned digit = static_cast<unsigned>(*s - '0');
        if (d.overflow)
            continue;
        if (d.magnitude > (UINT64_MAX - digit) / 10) {
            d.overflow = true;
            d.magnitude = UINT64_MAX;
        } else {
            d.magnitude = d.magnitude * 10 + digit;
        }
    }
    return d;
}

// Signed 64-bit reading, clamped to the signed range.
inline int64_t read_int64(const char *s)
{
    const decimal_text d = scan_decimal(s);
    constexpr uint64_t kMaxPos = static_cast<uint64_t>(INT64_MAX);
    if (d.negative) {
        if (d.magnitude > kMaxPos)
            return INT64_MIN;
        return -static_cast<int64_t>(d.magnitude);
    }
    return d.magnitude > kMaxPos ? INT64_MAX : static_cast<int64_t>(d.magnitude);
}

// Unsigned 64-bit reading: an overflowing magnitude gives UINT64_MAX, and a
// leading "-" negates the value modulo 2^64.
inline uint64_t read_uint64(const char *s)
{
    const decimal_text d = scan_decimal(s);
    if (d.overflow)
        return UINT64_MAX;
    return d.negative ? (~d.magnitude + 1) : d.magnitude;
}

// The low 32 bits of the signed 64-bit reading.
inline int read_int(const char *s)
{
    return static_cast<int>(static_cast<uint32_t>(static_cast<uint64_t>(read_int64(s))));
}

}  // namespace quilan::detail

#endif
