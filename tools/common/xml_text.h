// Escaping and unescaping of text for XML content and attribute values.
#ifndef QN_TOOLS_XML_TEXT_H
#define QN_TOOLS_XML_TEXT_H

#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>

namespace qn_tools {

// Appends text with &, <, >, ' and " written as entity references.
inline void xml_escape_append(std::string &out, std::string_view text)
{
    for (char c : text) {
        switch (c) {
            case '&': out += "&amp;"; break;
            case '<': out += "&lt;"; break;
            case '>': out += "&gt;"; break;
            case '\'': out += "&apos;"; break;
            case '"': out += "&quot;"; break;
            default: out += c;
        }
    }
}

inline std::string xml_escape(std::string_view text)
{
    std::string out;
    out.reserve(text.size());
    xml_escape_append(out, text);
    return out;
}

// The character of the entity reference at s[i] appended to out: the
// length of the reference, 0 when there is none.
inline int xml_entity(std::string_view s, size_t i, std::string *out)
{
    struct named {
        const char *text;
        char c;
    } names[] = {{"&amp;", '&'}, {"&lt;", '<'}, {"&gt;", '>'}, {"&apos;", '\''}, {"&quot;", '"'}};
    for (const named &n : names)
        if (s.compare(i, std::strlen(n.text), n.text) == 0) {
            out->push_back(n.c);
            return static_cast<int>(std::strlen(n.text));
        }
    if (s.compare(i, 2, "&#") != 0)
        return 0;
    size_t semi = s.find(';', i);
    if (semi == std::string_view::npos || semi - i > 10)
        return 0;
    std::string digits(s.substr(i + 2, semi - i - 2));
    char *end = nullptr;
    unsigned long cp = digits[0] == 'x' ? std::strtoul(digits.c_str() + 1, &end, 16)
                                        : std::strtoul(digits.c_str(), &end, 10);
    if (digits.empty() || *end != '\0' || cp == 0 || cp > 0x10FFFF)
        return 0;
    // UTF-8 of the code point.
    if (cp < 0x80) {
        out->push_back(static_cast<char>(cp));
    } else if (cp < 0x800) {
        out->push_back(static_cast<char>(0xC0 | (cp >> 6)));
        out->push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else if (cp < 0x10000) {
        out->push_back(static_cast<char>(0xE0 | (cp >> 12)));
        out->push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
        out->push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else {
        out->push_back(static_cast<char>(0xF0 | (cp >> 18)));
        out->push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
        out->push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
        out->push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    }
    return static_cast<int>(semi - i + 1);
}

// The text with the entity references of the five special characters and
// the character references (decimal or hexadecimal, as UTF-8) resolved;
// anything else stays as it is.
inline std::string xml_unescape(std::string_view s)
{
    std::string out;
    out.reserve(s.size());
    for (size_t i = 0; i < s.size();) {
        if (s[i] == '&') {
            if (int n = xml_entity(s, i, &out)) {
                i += static_cast<size_t>(n);
                continue;
            }
        }
        out.push_back(s[i++]);
    }
    return out;
}

}  // namespace qn_tools

#endif
