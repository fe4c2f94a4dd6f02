// Small text helpers shared by the layers: line-break checks for texts that
// go into protocol heads, ASCII case folding independent of the locale, and
// skipping leading white space.
#ifndef QUILAN_PLATFORM_TEXT_H
#define QUILAN_PLATFORM_TEXT_H

#include <cctype>
#include <cstring>

namespace quilan::detail {

// True when text holds a CR or LF: such a text in a request head could
// start a header line or a request of its own. Null holds neither.
inline bool text_has_crlf(const char *text)
{
    return text != nullptr && std::strpbrk(text, "\r\n") != nullptr;
}

// The ASCII lower-case form of c; other bytes stay as they are.
inline unsigned char text_fold(unsigned char c)
{
    return (c >= 'A' && c <= 'Z') ? static_cast<unsigned char>(c - 'A' + 'a') : c;
}

// Compares a and b byte by byte, ASCII letters folded: below, equal to or
// above zero as a sorts before, with or after b.
inline int text_compare_nocase(const char *a, const char *b)
{
    for (;; ++a, ++b) {
        const unsigned char x = text_fold(static_cast<unsigned char>(*a));
        const unsigned char y = text_fold(static_cast<unsigned char>(*b));
        if (x != y || x == 0)
            return x - y;
    }
}

inline bool text_equals_nocase(const char *a, const char *b)
{
    return text_compare_nocase(a, b) == 0;
}

// The first character of text that isspace does not take for white space.
inline const char *text_skip_space(const char *text)
{
    while (std::isspace(static_cast<unsigned char>(*text)))
        ++text;
    return text;
}
inline char *text_skip_space(char *text)
{
    while (std::isspace(static_cast<unsigned char>(*text)))
        ++text;
    return text;
}

// Copies n bytes; short pieces as two fixed-size copies that may overlap
// (no loop per byte and no call), longer ones with memcpy.
inline void copy_bytes(char *d, const char *s, size_t n)
{
    if (n > 16) {
        std::memcpy(d, s, n);
    } else if (n >= 8) {
        std::memcpy(d, s, 8);
        std::memcpy(d + n - 8, s + n - 8, 8);
    } else if (n >= 4) {
        std::memcpy(d, s, 4);
        std::memcpy(d + n - 4, s + n - 4, 4);
    } else if (n > 0) {
        d[0] = s[0];
        d[n / 2] = s[n / 2];
        d[n - 1] = s[n - 1];
    }
}

}  // namespace quilan::detail

#endif
