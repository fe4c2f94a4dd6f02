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

}  // namespace quilan::detail

#endif
