// The engine's calls: one HTTP call as a state machine that readiness of
// its connection drives (connect over every address, the request, the
// reply head, the body), built from the steps the blocking call uses
// (call_steps.h) and the same byte-fed framing and reply parser.
#ifndef QUILAN_CLIENT_MULTI_CALL_H
#define QUILAN_CLIENT_MULTI_CALL_H

#include <cstdint>

#include "client/call_steps.h"
#include "client/multi_body.h"
#include "client/multi_exchange.h"
#include "client/qlp_reply_head.h"
#include "http/reply_head.h"
#include "platform/ssock_connect.h"
#include "quilan/multi.h"
#include "reply/owned_ctx.h"

namespace quilan::detail {

enum class call_phase : unsigned char {
    connecting,
    handshake,
    sending,
    head,
    body,
    completed
};

// What a step asks of the engine: the events to wait for on the call's
// descriptor (0: none, the call is completed).
struct call_wait {
    uint32_t events = 0;
};

// A plain exchange's plan (the caller's), its request (taken over from the
// plan), outcome and caller.
struct raw_exchange {
    exchange_plan *plan = nullptr;
    char *request = nullptr;
    size_t request_len = 0;
    size_t head_len = 0;
    exchange_outcome out;
    exchange_done done = nullptr;
    void *user = nullptr;
};

}  // namespace quilan::detail

struct qn_multi_call {
    qn_multi_call(qn_server_t *server, qn_multi_done_fn fn, void *data)
        : s(server), done(fn), user(data), bounds(server), c(server, bounds)
    {}
    ~qn_multi_call();
    qn_multi_call(const qn_multi_call &) = delete;
    qn_multi_call &operator=(const qn_multi_call &) = delete;

    qn_multi_call *prev = nullptr, *next = nullptr;  // the engine's list
    // How the call's connections are made: the handle's settings, or a
    // plain exchange's plan.
    int64_t timeout_us = 0;  // of the connect sequence and of every wait; 0: none
    ssock_type_t conn_type = SSOCK_TYPE_PLAIN;
    bool_t use_sslv3 = 0;
    quilan::detail::raw_exchange *raw = nullptr;  // a plain exchange, or null
    quilan::detail::connect_step last_step = quilan::detail::connect_step::none;
    qn_server_t *s;
    qn_multi_done_fn done;
    void *user;
    quilan::detail::call_bounds bounds;
    quilan::detail::http_call c;
    quilan::detail::call_phase phase = quilan::detail::call_phase::connecting;
    qn_elem_t *result = nullptr;  // once completed
    qn_kind_t kind = QN_KIND_PASSED;
    int ep = -1;          // the engine's epoll descriptor
    int fd = -1;          // registered with it, or -1
    uint32_t events = 0;  // registered for
    // The connect sequence: the addresses, the next to try, its deadlines,
    // why the last attempt failed.
    quilan::detail::address_list *addrs = nullptr;
    size_t addr_next = 0;
    int64_t seq_deadline = 0;
    int64_t attempt_deadline = 0;  // of the TCP connect, or of the handshake
    bool offered = false;          // a session was offered for resumption
    quilan::detail::io_result last_why;
    // The request text and how much of it went out.
    char *text = nullptr;
    size_t text_len = 0, head_len = 0, sent = 0;
    quilan::detail::request_progress progress;
    bool qlp = false;           // a session-protocol call
    cert_auth_info own_cert{};  // a QLP-S call's record without the handle's
    quilan::detail::reply_head_parser *head = nullptr;
    quilan::detail::qlp_reply_head *qhead = nullptr;
    bool any = false;  // a byte of the reply came
    quilan::detail::ctx_ptr ctx;
    quilan::detail::reply_body *body = nullptr;
    int64_t wait_deadline = 0;  // of the current wait (time-out); 0: none
};

namespace quilan::detail {

// Starts a call whose request was prepared: the kept connection or the
// first connect. What to wait for next.
call_wait call_start(qn_multi_call *k, qn_elem_t *request);
// Starts a plain exchange (k->raw set): its first connect.
call_wait call_start_exchange(qn_multi_call *k);
// Readiness of the call's descriptor (EPOLL* bits). What to wait for next.
call_wait call_ready(qn_multi_call *k, uint32_t events);
// The call's wait ran past its deadline or time-out. What next.
call_wait call_expired(qn_multi_call *k);
// The earliest point (util_microseconds) at which the call's wait ends; 0:
// none.
int64_t call_next_deadline(const qn_multi_call *k);
// Completes a call made as the blocking call (a kind the engine does not
// drive).
void call_blocking(qn_multi_call *k, qn_elem_t *request);
// Whether the engine drives calls of this handle itself.
bool call_driven(const qn_server_t *s);

}  // namespace quilan::detail

#endif
