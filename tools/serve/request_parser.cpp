/*
 * Sets the limits of a line for the framer and grows the storage it gathers lines in.
 */
#include "request_parser.h"

#include <algorithm>

namespace serve {

namespace {

quilan::detail::line_rules rules_for(size_t max, bool empty_ends)
{
    quilan::detail::line_rules rules;
    rules.max = max + 1;  // the line feed
    rules.cr_free = true;
    rules.empty_ends = empty_ends;
    return rules;
}

}  // namespace

RequestLines::RequestLines(size_t max, bool empty_ends)
    : framer_(nullptr, 0, rules_for(max, empty_ends), &RequestLines::grow, this)
{
}

void RequestLines::restart(size_t max, bool empty_ends)
{
    framer_.reset();
    framer_.rules() = rules_for(max, empty_ends);
}

char *RequestLines::grow(void *owner, size_t need, size_t *cap)
{
    std::string &s = static_cast<RequestLines *>(owner)->storage_;
    // Doubling keeps the copying low for long lines: an empty storage asked for 10 bytes gets 256,
    // one of 256 asked for 257 gets 512.
    s.resize(std::max({need, s.size() * 2, size_t(256)}));
    *cap = s.size();
    return s.data();
}

}  // namespace serve
