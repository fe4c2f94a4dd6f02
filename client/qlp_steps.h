// The steps of a session-protocol call that the blocking call
// (transport_qlp_invoke.cpp) and the non-blocking engine (multi_*.cpp)
// share: the request document, and how a failed open, a failed exchange
// and a parsed body are named.
#ifndef QUILAN_CLIENT_QLP_STEPS_H
#define QUILAN_CLIENT_QLP_STEPS_H

#include "client/transport.h"
#include "reply/bounded_feed.h"

namespace quilan::detail {

// A call's result and the kind of its outcome.
struct outcome {
    qn_elem_t *result;
    qn_kind_t kind;
};

// The failed results of a call stopped by its bounds.
outcome past_deadline(const call_bounds &bounds);
outcome too_large(const call_bounds &bounds);

// The calls refused before anything is sent: a user name, password or
// host with a line break; credentials too long for the session header.
outcome qlp_line_break();
outcome qlp_header_too_long();

// The failed results of a session code (extra: the opener's error number
// for the connect codes; why: how the exchange ended), or past_deadline
// once the call's deadline has passed.
outcome qlp_failed(const call_bounds &bounds, ssize_t code, int extra, const io_result &why);

// The request document. 0, or the session error code of the failure.
ssize_t qlp_build(qn_server_t *s, qn_elem_t *i, qn_request_t *req);

// A failed open with the session code, the opener's error number and why:
// the TLS text of the handle's settings record when it holds one (taken
// from there), else qlp_failed.
outcome qlp_open_failed(qn_server_t *s, const call_bounds &bounds, ssize_t code, int extra,
                        const io_result &why);

// Judges a parsed (or failed) body into *out: false when memory ran out.
bool qlp_judge_body(const call_bounds &bounds, const feed_result &f, xml_ctx *ctx, outcome *out);

}  // namespace quilan::detail

#endif
