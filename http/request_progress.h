// How far an HTTP request got before it failed, for a caller that may send
// it once more on a new connection when a kept one turns out to be dead.
#ifndef QUILAN_HTTP_REQUEST_PROGRESS_H
#define QUILAN_HTTP_REQUEST_PROGRESS_H

#include "http/http_internal.h"

namespace quilan::detail {

enum class request_stage {
    unsent,    // nothing was written (a bad URL, no memory, no credentials)
    writing,   // a write of the request failed
    no_reply,  // the request went out; the reply ended or failed before its first byte
    replied,   // at least one byte of the reply arrived
};

struct request_progress {
    request_stage stage = request_stage::unsent;
    // The errno of the failed write or read; 0 when the reply ended at the
    // end of the stream.
    int err = 0;
    // The reply head failed on an invalid or conflicting Content-Length.
    bool bad_length = false;
};

// http_post_request (the single-write form) that fills *progress.
int http_post_tracked(ssock_t *sock, const char *url, const AuthInfo *auth_info,
                      const char *post_data, size_t post_data_len, strtab_t **headersp,
                      request_progress *progress);

}  // namespace quilan::detail

#endif
