// Byte-fed parsers of the HTTP client's reply framing: the reply head and
// the lines of chunked bodies. They never read a connection; the socket
// operations feed them (platform/ssock_feed.h). Lines are read as C texts:
// a line whose first byte is NUL counts as empty.
#ifndef QUILAN_HTTP_REPLY_HEAD_H
#define QUILAN_HTTP_REPLY_HEAD_H

#include <cstdint>

#include "http/http_internal.h"
#include "platform/line_framer.h"
#include "platform/owned.h"
#include "platform/support.h"

namespace quilan::detail {

// The status number of a status line, the word after the first.
bool parse_status_line(const char *line, int *status);
// Whether status is that of an interim reply, which a final one follows:
// every 1xx but 101 (which switches the protocol and ends HTTP on the
// connection).
bool is_interim_status(int status);
// A Content-Length value: digits, or a comma list of equal ones, with
// white space around them. False for anything else or a value beyond 64
// bits.
bool parse_content_length(const char *value, uint64_t *length);
// Splits a header line at its first colon, which becomes a NUL: the value,
// past the white space after the colon, or null without a colon.
char *split_header_line(char *line);

// The status line (one empty line before it is skipped) and, for status
// 200, the header lines up to the empty line, into a new table (default
// pool, names without case) when one is wanted. Interim replies (1xx but
// 101) before the final status line are skipped with their header lines.
// A Content-Length that is not a number, or two that differ, fail the head
// (bad_length()). After a status line that the caller has read,
// fields_only reads the header lines alone (quietly, also when tracing)
// and finishes with status 200.
class reply_head_parser {
public:
    explicit reply_head_parser(bool want_table, bool fields_only = false);
    reply_head_parser(const reply_head_parser &) = delete;
    reply_head_parser &operator=(const reply_head_parser &) = delete;

    size_t room() const { return framer_.room(); }
    // True once the head is finished; result() then holds the status,
    // QN_HTTP_ERR_SEND (a bad or too long line) or QN_HTTP_ERR_NO_MEMORY.
    bool feed(const char *data, size_t n, size_t *used);
    // The input ended or failed before the head did: QN_HTTP_ERR_SEND.
    void end_of_input() { finish(QN_HTTP_ERR_SEND); }
    int result() const { return result_; }
    // Whether the head failed on an invalid or conflicting Content-Length.
    bool bad_length() const { return bad_length_; }
    // Whether the head failed on what it was fed: a line too long, a status
    // line without a number, a bad Content-Length.
    bool malformed() const { return malformed_; }
    // Whether a table was made (status 200 read with a table wanted).
    bool table_made() const { return table_made_; }
    // The table after result 200, else null (a failed head drops it).
    strtab_t *take_table();

private:
    enum class state {
        first,
        status,
        interim,
        fields,
        finished
    };
    bool finish(int result);
    bool reject();
    bool start_fields();
    bool on_line();
    bool note_length(const char *value);

    char line_[HTTP_LINE_MAX];
    line_framer framer_;
    state state_ = state::first;
    int result_ = QN_HTTP_ERR_SEND;
    bool want_table_;
    bool echo_;  // trace the status line and the header lines
    bool table_made_ = false;
    bool has_length_ = false;
    bool bad_length_ = false;
    bool malformed_ = false;
    uint64_t length_ = 0;
    strtab_ptr table_;
};

// The lines of one chunk of a chunked body: its size line and, after the
// last chunk (size 0), the trailer lines up to the empty line. The data
// and its CR LF are read by the caller.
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

}  // namespace quilan::detail

#endif
