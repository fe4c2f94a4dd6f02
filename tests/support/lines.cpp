/*
 * Frames lines with the library's framer over a buffer owned here, and reads header fields and
 * head lengths on top of it. The framer asks for room through grow(), which resizes storage_.
 */
#include "support/lines.h"

#include <strings.h>

#include <algorithm>

namespace qn_test {

namespace {

quilan::detail::line_rules lines_rules(bool empty_ends)
{
    quilan::detail::line_rules rules;
    rules.max = 1 << 20;
    rules.empty_ends = empty_ends;
    return rules;
}

}  // namespace

// Starts with no buffer, so the first one comes from grow(). The framer keeps this object's
// address, which must therefore stay the same.
Lines::Lines(bool empty_ends) : framer_(nullptr, 0, lines_rules(empty_ends), &Lines::grow, this) {}

char *Lines::grow(void *owner, size_t need, size_t *cap)
{
    std::string &s = static_cast<Lines *>(owner)->storage_;
    // At least doubles, with a floor of 256: an empty buffer asked for 10 bytes becomes 256, then
    // 512. resize keeps the bytes but may move them, hence the returned pointer.
    s.resize(std::max({need, s.size() * 2, size_t(256)}));
    *cap = s.size();
    return s.data();
}

void Head::add(std::string_view line)
{
    size_t colon = line.find(':');
    // A line without a colon is dropped silently.
    if (colon == std::string_view::npos)
        return;
    std::string_view value = line.substr(colon + 1);
    while (!value.empty() && (value.front() == ' ' || value.front() == '\t'))
        value.remove_prefix(1);
    fields.emplace_back(std::string(line.substr(0, colon)), std::string(value));
}

const std::string *Head::value(std::string_view name) const
{
    for (const auto &f : fields)
        if (f.first.size() == name.size() &&
            strncasecmp(f.first.data(), name.data(), name.size()) == 0)
            return &f.second;
    return nullptr;
}

size_t head_length(std::string_view message)
{
    Lines lines(true);
    size_t off = 0;
    while (off < message.size()) {
        size_t used = 0;
        quilan::detail::frame f = lines.feed(message.data() + off, message.size() - off, &used);
        off += used;
        if (f == quilan::detail::frame::done)
            return off;
        if (f == quilan::detail::frame::error)
            break;
    }
    return std::string_view::npos;
}

}  // namespace qn_test
