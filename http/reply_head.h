// The byte-fed parser of the HTTP client's reply head. It never reads a
// connection; the socket operations feed it (platform/ssock_feed.h). Lines
// are read as C texts: a line whose first byte is NUL counts as empty. The
// lines themselves are parsed by http/http1_fields.h, chunked bodies by
// http/http1_chunked.h.
#ifndef QUILAN_HTTP_REPLY_HEAD_H
#define QUILAN_HTTP_REPLY_HEAD_H

#include <cstdint>

#include "http/http1_chunked.h"
#include "http/http1_fields.h"
#include "http/http_internal.h"
#include "platform/line_framer.h"
#include "platform/owned.h"
#include "platform/support.h"

namespace quilan::detail {

// How a reply's body is framed, as its head says: the Content-Length (the
// last value, LONG_MAX for one beyond; -1 without one) and whether a
// Transfer-Encoding line came, the last of them saying exactly "chunked"
// (lower case, nothing around it: the client reads other codings, also
// "Chunked", to the end of the stream, as it always has).
struct reply_framing {
    long length = -1;
    bool coded = false;
    bool chunked = false;
};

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
    // The body's framing after result 200.
    const reply_framing &framing() const { return framing_; }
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
    void note_coding(const char *value);

    char line_[HTTP_LINE_MAX];
    line_framer framer_;
    state state_ = state::first;
    int result_ = QN_HTTP_ERR_SEND;
    bool want_table_;
    bool echo_;  // trace the status line and the header lines
    bool table_made_ = false;
    bool bad_length_ = false;
    bool malformed_ = false;
    content_length length_{length_syntax::equal_list};
    reply_framing framing_;
    strtab_ptr table_;
};

}  // namespace quilan::detail

#endif
