// Small text helpers shared by the layers: line-break checks for texts that
// go into protocol heads, ASCII case folding, protocol tokens and white
// space. None of them consults the locale: protocol words are ASCII, and a
// host process may run under any locale (under a Turkish one the C
// library folds 'I' to a dotless i).
#ifndef QUILAN_PLATFORM_TEXT_H
#define QUILAN_PLATFORM_TEXT_H

#include <cstring>
#include <string_view>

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

// The first n bytes of s (all of s when it is shorter), and s from byte pos
// on (empty past its end): substr that cannot throw.
inline std::string_view text_prefix(std::string_view s, size_t n)
{
    return {s.data(), n < s.size() ? n : s.size()};
}
inline std::string_view text_from(std::string_view s, size_t pos)
{
    return pos < s.size() ? std::string_view(s.data() + pos, s.size() - pos) : std::string_view();
}

inline bool text_equals_nocase(std::string_view a, std::string_view b)
{
    if (a.size() != b.size())
        return false;
    for (size_t i = 0; i < a.size(); ++i)
        if (text_fold(static_cast<unsigned char>(a[i])) !=
            text_fold(static_cast<unsigned char>(b[i])))
            return false;
    return true;
}

// Whether text begins with prefix, ASCII letters folded.
inline bool text_starts_nocase(std::string_view text, std::string_view prefix)
{
    return text.size() >= prefix.size() &&
           text_equals_nocase(text_prefix(text, prefix.size()), prefix);
}

inline bool text_is_digit(char c) { return c >= '0' && c <= '9'; }
inline bool text_is_alpha(char c)
{
    const unsigned char u = text_fold(static_cast<unsigned char>(c));
    return u >= 'a' && u <= 'z';
}
inline bool text_is_alnum(char c) { return text_is_digit(c) || text_is_alpha(c); }

// White space as the C locale has it: SP, HT, LF, VT, FF, CR.
inline bool text_is_space(char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }

// A token character of HTTP header names, methods and list elements.
inline bool text_is_tchar(char c)
{
    return text_is_alnum(c) ||
           std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
}

// One or more token characters.
inline bool text_is_token(std::string_view s)
{
    if (s.empty())
        return false;
    for (char c : s)
        if (!text_is_tchar(c))
            return false;
    return true;
}

// s without its leading and trailing blanks (SP, HT).
inline std::string_view text_trim_blanks(std::string_view s)
{
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t'))
        s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t'))
        s.remove_suffix(1);
    return s;
}

// The first character of text that is no white space.
inline const char *text_skip_space(const char *text)
{
    while (text_is_space(*text))
        ++text;
    return text;
}
inline char *text_skip_space(char *text)
{
    while (text_is_space(*text))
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
