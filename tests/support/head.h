// Heads for the test helpers, framed by the library's own byte-fed line
// framer: the request and reply heads the peers read.
#ifndef QN_TEST_HEAD_H
#define QN_TEST_HEAD_H

#include <cstddef>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/line_framer.h"

namespace qn_test {

// A framer of lines of up to 1 MiB (CR LF or LF cut off); with empty_ends
// the empty line reports frame::done.
inline quilan::detail::line_rules line_rules(bool empty_ends)
{
    quilan::detail::line_rules rules;
    rules.max = 1 << 20;
    rules.empty_ends = empty_ends;
    return rules;
}
using Lines = quilan::detail::line_framer;

// A head's header lines, as the framer gave them.
struct Head {
    std::vector<std::pair<std::string, std::string>> fields;
    // Adds a header line, split as the client splits a reply's.
    void add(std::string_view line);
    // The value of the first header of that name (any case), or null.
    const std::string *value(std::string_view name) const;
};

// The length of the head at the front of message, its empty line included;
// npos when the message holds no whole head.
size_t head_length(std::string_view message);

}  // namespace qn_test

#endif
