// Escaping of text for JSON strings.
#ifndef QN_TOOLS_JSON_TEXT_H
#define QN_TOOLS_JSON_TEXT_H

#include <cstdio>
#include <string>
#include <string_view>

namespace qn_tools {

// Appends text as a JSON string, quotes included. The quote, the backslash
// and the control characters are escaped; every other byte is kept, so
// UTF-8 passes as it is.
inline void json_string_append(std::string &out, std::string_view text)
{
    out += '"';
    for (unsigned char c : text) {
        if (c == '"' || c == '\\') {
            out += '\\';
            out += static_cast<char>(c);
        } else if (c == '\n') {
            out += "\\n";
        } else if (c == '\t') {
            out += "\\t";
        } else if (c == '\r') {
            out += "\\r";
        } else if (c < 0x20) {
            char hex[8];
            std::snprintf(hex, sizeof hex, "\\u%04x", c);
            out += hex;
        } else {
            out += static_cast<char>(c);
        }
    }
    out += '"';
}

}  // namespace qn_tools

#endif
