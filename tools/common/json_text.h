// Escaping of text for JSON strings.
#ifndef QN_TOOLS_JSON_TEXT_H
#define QN_TOOLS_JSON_TEXT_H

#include <cstdio>
#include <string>
#include <string_view>

namespace qn_tools {

// How byte c stands in a JSON string: its escape (the quote, the backslash
// and the control characters; hex receives the \u form), or null when it
// stands as it is, so that UTF-8 passes unchanged.
inline const char *json_escape(unsigned char c, char (&hex)[8])
{
    switch (c) {
        case '"': return "\\\"";
        case '\\': return "\\\\";
        case '\n': return "\\n";
        case '\r': return "\\r";
        case '\t': return "\\t";
        default: break;
    }
    if (c >= 0x20)
        return nullptr;
    std::snprintf(hex, sizeof hex, "\\u%04x", c);
    return hex;
}

// Appends text as a JSON string, quotes included.
inline void json_string_append(std::string &out, std::string_view text)
{
    out += '"';
    char hex[8];
    for (unsigned char c : text) {
        if (const char *escaped = json_escape(c, hex))
            out += escaped;
        else
            out += static_cast<char>(c);
    }
    out += '"';
}

}  // namespace qn_tools

#endif
