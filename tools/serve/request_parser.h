// Byte-fed parsers of request framing. They hold all their state, take
// bytes in whatever pieces they come and never read a connection: the
// event loop feeds them what it reads from a connection.
#ifndef QN_SERVE_REQUEST_PARSER_H
#define QN_SERVE_REQUEST_PARSER_H

#include <cstddef>
#include <string_view>

#include "platform/line_framer.h"

namespace serve {

class request_parser {
public:
    // Takes bytes, at most up to the end of the next line (or of chunk
    // data); *used tells how many. True once finished: status() then holds
    // the result.
    virtual bool feed(const char *data, size_t n, size_t *used) = 0;
    bool finished() const { return finished_; }
    // 0 when what was framed is complete, else the status to answer with.
    int status() const { return status_; }
    // The status when the input stops before the parser finished: 408
    // after a time-out, else -1 (the connection is gone, no answer).
    virtual int status_at_end(bool timed_out) const { return timed_out ? 408 : -1; }

protected:
    request_parser() = default;
    ~request_parser() = default;
    bool finish(int status)
    {
        status_ = status;
        finished_ = true;
        return true;
    }

private:
    int status_ = 0;
    bool finished_ = false;
};

// Lines whose text (CR LF or LF cut off) holds at most max bytes,
// gathered in storage that grows with the line.
class request_lines {
public:
    request_lines(size_t max, bool empty_ends) : framer_(rules_for(max, empty_ends)) {}

    void set_max(size_t max) { framer_.rules().max = max + 1; }
    // Starts afresh with new limits (after a line has ended).
    void restart(size_t max, bool empty_ends)
    {
        framer_.reset();
        framer_.rules() = rules_for(max, empty_ends);
    }
    quilan::detail::frame feed(const char *data, size_t n, size_t *used)
    {
        return framer_.feed(data, n, used);
    }
    std::string_view line() const { return framer_.text(); }

private:
    static quilan::detail::line_rules rules_for(size_t max, bool empty_ends)
    {
        quilan::detail::line_rules rules;
        rules.max = max + 1;  // the line feed
        rules.cr_free = true;
        rules.empty_ends = empty_ends;
        return rules;
    }

    quilan::detail::line_framer framer_;
};

}  // namespace serve

#endif
