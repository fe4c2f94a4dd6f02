// Writing a result tree in the format asked for; the XML form and the
// plain text of attribute values.
#include "output.h"

#include <cstring>
#include <string>
#include <string_view>

#include "json_output.h"
#include "text_output.h"

namespace invoke {
namespace {

// The character of the entity reference at s[i] appended to out: the
// length of the reference, 0 when there is none.
int entity(std::string_view s, size_t i, std::string *out)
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

// ---- XML ---------------------------------------------------------------------

int put_piece(const char *piece, void *data)
{
    return std::fputs(piece, static_cast<FILE *>(data)) >= 0;
}

}  // namespace

std::string unescape_attr(const char *value)
{
    std::string out;
    std::string_view s = value;
    for (size_t i = 0; i < s.size();) {
        if (s[i] == '&') {
            if (int n = entity(s, i, &out)) {
                i += static_cast<size_t>(n);
                continue;
            }
        }
        out.push_back(s[i++]);
    }
    return out;
}

bool write_result(FILE *out, const qn_elem_t *e, output_format format, bool pretty)
{
    switch (format) {
        case output_format::json: return write_json(out, e, pretty);
        case output_format::text: return write_text(out, e);
        case output_format::xml: break;
    }
    const bool ok = qn_elem_encode_cb(e, 0, "", put_piece, out, 1);
    return ok && !std::ferror(out);
}

}  // namespace invoke
