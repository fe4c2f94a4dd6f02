// Escaping of text for XML content and attribute values.
#ifndef QN_TOOLS_XML_TEXT_H
#define QN_TOOLS_XML_TEXT_H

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

}  // namespace qn_tools

#endif
