// How far an HTTP request got before it failed, for a caller that may send
// it once more on a new connection when a kept one turns out to be dead.
#ifndef QUILAN_HTTP_REQUEST_PROGRESS_H
#define QUILAN_HTTP_REQUEST_PROGRESS_H

#include "http/http_internal.h"
#include "http/reply_head.h"

namespace quilan::detail {

enum class request_stage {
    unsent,    // nothing was written (a bad URL, no memory, no credentials)
    writing,   // a write of the request failed
    no_reply,  // the request went out; the reply ended or failed before its first byte
    replied,   // at least one byte of the reply arrived
};

struct request_progress {
    request_stage stage = request_stage::unsent;
    // The reply head failed on an invalid or conflicting Content-Length.
    bool bad_length = false;
    // The body's framing, as the reply head of status 200 gave it.
    reply_framing framing;
    // ok once a whole reply head was read (whatever its status); else why
    // the request or the head failed: the failed write or read (end when
    // the reply ended at the end of the stream), bad_reply for a malformed
    // head, no_memory, invalid.
    io_result why;
};

// http_strip_headers that fills *progress (the stage only once a byte came)
// and leaves errno alone.
int http_read_reply_head(ssock_t *sock, strtab_t **headers, request_progress *progress);

// http_post_request (the single-write form) that fills *progress and
// leaves errno alone.
int http_post_tracked(ssock_t *sock, const char *url, const AuthInfo *auth_info,
                      const char *post_data, size_t post_data_len, strtab_t **headersp,
                      request_progress *progress);

class reply_head_parser;

// How a reply head fed by the caller ended: read is how the reading of its
// bytes ended (ok: the parser finished), any whether a byte of it came.
// Fills *progress, takes the table into *headers (may be null) and gives
// the head's result, as http_read_reply_head does.
int http_head_outcome(reply_head_parser &head, const io_result &read, bool any, strtab_t **headers,
                      request_progress *progress);

// The text of the request that http_post_tracked writes, for a caller that
// writes it itself: 0 with the text in *text (default pool; wipe its
// head_len first bytes, which may hold credentials, before releasing it)
// and its length in *len, else the code http_post_tracked would give
// before writing (*progress says why).
int http_post_text(const char *url, const AuthInfo *auth_info, const char *post_data,
                   size_t post_data_len, char **text, size_t *head_len, size_t *len,
                   request_progress *progress);

}  // namespace quilan::detail

#endif
