// HTTP/1 chunked transfer coding, parsed in one place for the client and
// quilan-serve: chunk-size lines, the client's size-line-and-trailer reader
// (the client reads each chunk's data itself) and the server's byte-fed
// decoder of a whole chunked body. No I/O: the callers feed bytes.
#ifndef QUILAN_HTTP_HTTP1_CHUNKED_H
#define QUILAN_HTTP_HTTP1_CHUNKED_H

#include <cstdint>
#include <string_view>

#include "http/http_internal.h"
#include "platform/line_framer.h"

namespace quilan::detail {

enum class chunk_syntax {
    // Hexadecimal after optional blanks and "0x"; whatever follows the
    // digits (extensions, anything) is ignored. What the client takes.
    lenient,
    // Hexadecimal digits with blanks around them, then nothing or an
    // extension after ";". What quilan-serve takes.
    strict,
};

enum class chunk_size_status {
    ok,
    invalid,    // no size
    too_large,  // above the largest size taken
};

// The size of a chunk-size line (without its CR LF), at most max.
chunk_size_status parse_chunk_size(std::string_view line, chunk_syntax syntax, uint64_t max,
                                   uint64_t *size);

// The lines of one chunk of a chunked reply: its size line and, after the
// last chunk (size 0), the trailer lines up to the empty line. The data
// and its CR LF are read by the caller. Lines hold at most HTTP_LINE_MAX
// bytes with their line feed; sizes up to UINT32_MAX - 2 (the data and its
// CR LF fit in 32 bits).
class chunk_head_parser {
public:
    enum class outcome {
        pending,
        data,
        last,
        invalid,
        too_large,
        bad_line
    };

    chunk_head_parser();
    chunk_head_parser(const chunk_head_parser &) = delete;
    chunk_head_parser &operator=(const chunk_head_parser &) = delete;

    size_t room() const { return framer_.room(); }
    // True once finished: outcome() is data (size() bytes follow), last
    // (trailers read), invalid or too_large (line() is the size line), or
    // bad_line (a line too long).
    bool feed(const char *data, size_t n, size_t *used);
    outcome result() const { return outcome_; }
    uint32_t size() const { return size_; }
    const char *line() const { return line_; }

private:
    char line_[HTTP_LINE_MAX];
    line_framer framer_;
    bool trailers_ = false;
    outcome outcome_ = outcome::pending;
    uint32_t size_ = 0;
};

// The bounds of a chunked body that chunked_body decodes.
struct chunked_limits {
    uint64_t max_body = 0;     // data bytes of all chunks together
    size_t line_max = 1024;    // bytes of a size line or a chunk's end
    size_t trailer_max = 0;    // bytes of each trailer line
    size_t trailer_lines = 0;  // trailer lines taken before the empty one
};

// A whole chunked body, byte-fed: size lines (strict syntax), data, each
// chunk's CR LF and the trailer lines up to the empty line. The data is
// handed out as it passes, never kept.
class chunked_body {
public:
    enum class status {
        pending,
        done,            // the body and its trailers were read
        bad_framing,     // a size line, a chunk's end or a line that is wrong
        too_large,       // the data would pass max_body
        trailers_large,  // a trailer line too long, or too many
    };

    explicit chunked_body(const chunked_limits &limits);
    chunked_body(const chunked_body &) = delete;
    chunked_body &operator=(const chunked_body &) = delete;

    // Takes bytes, up to the end of the next line or of the chunk's data;
    // *used tells how many, *data the chunk data among them (empty when
    // none). True once the status is no longer pending.
    bool feed(const char *bytes, size_t n, size_t *used, std::string_view *data);
    status result() const { return status_; }
    // Data bytes so far.
    uint64_t data_size() const { return got_; }
    // Whether the input stopped among trailer lines that were too many
    // already.
    bool trailers_refused() const { return state_ == state::trailers && over_trailers(); }

private:
    enum class state {
        size,
        data,
        data_end,
        trailers
    };
    bool finish(status s);
    bool on_line(frame f);
    bool on_size_line(std::string_view line);
    bool over_trailers() const { return trailers_ > limits_.trailer_lines; }
    static line_rules rules_for(size_t max);

    chunked_limits limits_;
    line_framer framer_;
    state state_ = state::size;
    status status_ = status::pending;
    uint64_t got_ = 0;     // data bytes so far
    uint64_t left_ = 0;    // data bytes of the current chunk still to come
    size_t trailers_ = 0;  // trailer lines read
};

}  // namespace quilan::detail

#endif
