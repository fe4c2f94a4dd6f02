// The steps of an HTTP(S) call that the blocking call (transport_http.cpp)
// and the non-blocking engine (multi_*.cpp) share: the call's record, the
// request and URL, and how each outcome of the open, the reply head and the
// reply body is named (error number, reason and kind). The two differ only
// in how they wait for the connection; what a call gives back comes from
// here for both.
#ifndef QUILAN_CLIENT_CALL_STEPS_H
#define QUILAN_CLIENT_CALL_STEPS_H

#include "client/transport.h"
#include "http/request_progress.h"
#include "platform/owned.h"
#include "platform/ssock.h"
#include "reply/bounded_feed.h"

namespace quilan::detail {

// One call: the request, the URL, the connection and the reply head, and
// how the call ended. A failed call carries the error number, reason and
// kind of its failed result.
struct http_call {
    qn_server_t *s;
    qn_request_t req{};
    pool_text url;
    ssock_t *conn = nullptr;  // the handle's kept connection, or this call's
    bool reused = false;      // conn was kept from an earlier call
    bool resend = false;      // the reused conn died before any reply byte
    strtab_ptr headers;
    reply_framing framing;   // the reply head's, read once with it
    int eno = 0;             // the call's error number, for the connection rule
    bool drop_kept = false;  // a kept connection left unusable by this call
    bool failed = false;
    pool_text reason;  // null for no reason
    qn_kind_t kind = QN_KIND_PASSED;
    int64_t deadline_us;  // the call's, which every connection it opens starts with

    http_call(qn_server_t *server, const call_bounds &bounds)
        : s(server), deadline_us(bounds.deadline_us())
    {}

    void fail(int e, const char *text, qn_kind_t why);
    // Forgets the failed attempt on a dead kept connection, which is
    // dropped, before the request goes out once more on a new one.
    void start_over();
};

// The request document and the URL. False with the call failed.
bool http_prepare(http_call &c, qn_elem_t *i);

// Copies the handle's credentials where the URL gave none. False with the
// call failed.
bool http_fill_credentials(http_call &c, AuthInfo *auth);

// Names a failed open (http_open_url's code rc and why it failed).
void http_open_failed(http_call &c, int rc, const io_result &why);

// Whether a request that failed on a reused connection may go out once more
// on a new one (see transport_http.cpp).
bool http_may_resend(const request_progress &p);

// Judges the reply head: code is http_post_tracked's result, progress how
// far the request got. True for a 200 head (the body follows). A refused
// call (401, 407) on a kept connection has its reply drained through
// drain (null: the kept connection is dropped instead).
bool http_judge_head(http_call &c, int code, const request_progress &progress,
                     bool (*drain)(ssock_t *));

// The reply body's Content-Length (-1: none) and whether it is chunked,
// from the head.
void http_body_framing(const http_call &c, long *content_len, bool *chunked);

// Whether a body of content_len bytes (-1: not known) may come within the
// largest reply size; false with the call failed.
bool http_body_fits(http_call &c, const call_bounds &bounds, long content_len);

// Judges a parsed (or failed) body: f as the feeders give it, ctx the
// parse's context. The result tree, or null with the call failed.
qn_elem_t *http_judge_body(http_call &c, const call_bounds &bounds, const feed_result &f,
                           xml_ctx *ctx);

// The call's last word: a call that failed after its deadline passed failed
// for that; a failed call gets its failed results. Sets the handle's last
// kind and gives the request back. The result to hand over.
qn_elem_t *http_finish(http_call &c, const call_bounds &bounds, qn_elem_t *result);

// Closes this call's connection, or drops a kept one that the call failed
// on or that the server said it closes.
void http_settle_connection(http_call &c);

}  // namespace quilan::detail

#endif
