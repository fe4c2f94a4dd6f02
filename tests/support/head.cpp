// Heads that the test peers read: their fields and their length (see head.h).
#include "support/head.h"

#include <strings.h>

#include "http/reply_head.h"

namespace qn_test {

// Splits a writable, NUL-terminated copy of the line; a line the splitter returns null for adds no
// field.
void Head::add(std::string_view line)
{
    std::string text(line);
    if (const char *value = quilan::detail::split_header_line(text.data()))
        fields.emplace_back(text.c_str(), value);
}

const std::string *Head::value(std::string_view name) const
{
    // Sizes are compared first, so a longer name that starts with this one does not match. The
    // pointer is into fields and lasts until they change.
    for (const auto &f : fields)
        if (f.first.size() == name.size() &&
            strncasecmp(f.first.data(), name.data(), name.size()) == 0)
            return &f.second;
    return nullptr;
}

size_t head_length(std::string_view message)
{
    Lines lines(line_rules(true));
    size_t off = 0;
    while (off < message.size()) {
        size_t used = 0;
        quilan::detail::frame f = lines.feed(message.data() + off, message.size() - off, &used);
        // Added before the result is looked at, so that the length includes the empty line.
        off += used;
        if (f == quilan::detail::frame::done)
            return off;
        if (f == quilan::detail::frame::error)
            break;
    }
    return std::string_view::npos;
}

}  // namespace qn_test
