// Line framing for the test helpers, through the library's own byte-fed
// line framer: the lines of request and reply heads the peers read.
#ifndef QN_TEST_LINES_H
#define QN_TEST_LINES_H

#include <cstddef>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/line_framer.h"

namespace qn_test {

// Lines of up to 1 MiB (CR LF or LF cut off); with empty_ends the empty
// line reports frame::done.
class Lines {
public:
    explicit Lines(bool empty_ends);
    Lines(const Lines &) = delete;
    Lines &operator=(const Lines &) = delete;

    quilan::detail::frame feed(const char *data, size_t n, size_t *used)
    {
        return framer_.feed(data, n, used);
    }
    std::string_view line() const { return framer_.text(); }

private:
    static char *grow(void *owner, size_t need, size_t *cap);

    std::string storage_;
    quilan::detail::line_framer framer_;
};

// A head's header lines, as the framer gave them.
struct Head {
    std::vector<std::pair<std::string, std::string>> fields;
    // Adds a header line ("name: value", blanks before the value cut).
    void add(std::string_view line);
    // The value of the first header of that name (any case), or null.
    const std::string *value(std::string_view name) const;
};

// The length of the head at the front of message, its empty line included;
// npos when the message holds no whole head.
size_t head_length(std::string_view message);

}  // namespace qn_test

#endif
