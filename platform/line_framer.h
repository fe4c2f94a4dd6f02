// Byte-fed framing of line-oriented heads: the framer takes whatever bytes
// arrive, gathers one line at a time and never reads a connection. Each
// feed says how many input bytes it took, so that bytes after a head stay
// with the caller (they belong to the body).
#ifndef QUILAN_PLATFORM_LINE_FRAMER_H
#define QUILAN_PLATFORM_LINE_FRAMER_H

#include <cstddef>
#include <string_view>

#include "platform/growbuf.h"

namespace quilan::detail {

enum class frame {
    more,   // every byte was taken; the line goes on
    line,   // a line ended (its CR LF or LF cut off)
    done,   // the empty line that ends a head (with line_rules::empty_ends)
    error,  // a line too long, or refused by the rules
};

struct line_rules {
    // The most bytes of a line, its line feed included.
    size_t max = 0;
    // A CR before the line feed is not counted against max.
    bool cr_free = false;
    // An empty line reports frame::done instead of frame::line.
    bool empty_ends = false;
    // Extra refusal of a finished line (its bytes without CR LF): true
    // turns it into frame::error. Null refuses nothing.
    bool (*refuse)(std::string_view line) = nullptr;
};

class line_framer {
public:
    // The line is gathered in buf, of cap bytes: max + cr_free bytes are
    // always enough (the line and its terminating NUL).
    line_framer(char *buf, size_t cap, line_rules rules) : buf_(buf), cap_(cap), rules_(rules) {}
    // The line is gathered in storage of the framer's own (default pool),
    // grown with the line; a line it cannot grow for is an error.
    explicit line_framer(line_rules rules) : buf_(nullptr), cap_(0), rules_(rules), owned_(true) {}
    line_framer(const line_framer &) = delete;
    line_framer &operator=(const line_framer &) = delete;

    // Takes bytes up to the end of the next line; *used tells how many.
    // After frame::line or frame::done the line is text() until the next
    // feed; after frame::error the framer stays failed until reset.
    frame feed(const char *data, size_t n, size_t *used);

    // The last line, NUL-terminated in the storage.
    std::string_view text() const { return {buf_, len_}; }
    const char *c_str() const { return buf_; }
    // How many more bytes the current line may take before it is too long
    // (its line feed included).
    size_t room() const;

    line_rules &rules() { return rules_; }
    void reset()
    {
        len_ = 0;
        ended_ = failed_ = false;
    }

private:
    // The limit of a line, a free CR added: also the most storage a line
    // needs, its terminator included.
    size_t bound() const { return rules_.max + (rules_.cr_free ? 1 : 0); }
    bool reserve(size_t need);
    frame fail();

    char *buf_;
    size_t cap_;
    line_rules rules_;
    bool owned_ = false;  // buf_ is storage_'s
    growbuf storage_{growbuf::unlimited, 128};
    size_t len_ = 0;      // bytes gathered (a CR not yet cut off)
    bool ended_ = false;  // the last feed ended a line
    bool failed_ = false;
};

// One line through a framer, as a parser for the feeders (feed_bytes,
// ssock_feed): finished once the line ended or failed.
struct single_line {
    line_framer &framer;
    frame result = frame::more;

    size_t room() const { return framer.room(); }
    bool feed(const char *data, size_t n, size_t *used)
    {
        result = framer.feed(data, n, used);
        return result != frame::more;
    }
};

// Feeds p (p.feed(data, n, &used): true once it has finished) the n bytes
// at data until it finishes or takes no more; *used tells how many it took.
// True once p has finished.
template <class Parser> bool feed_bytes(Parser &p, const char *data, size_t n, size_t *used)
{
    *used = 0;
    while (*used < n) {
        size_t took = 0;
        const bool finished = p.feed(data + *used, n - *used, &took);
        *used += took;
        if (finished)
            return true;
        if (took == 0)
            break;
    }
    return false;
}

}  // namespace quilan::detail

#endif
