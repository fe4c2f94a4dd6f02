// A plain exchange on the engine, for library layers with a request of
// their own (the appliance client's multi-host runs): connect over the
// given addresses (TLS with the given checks), send the prepared request,
// read the reply head and, for status 200, feed the body to the caller's
// reply context; the caller judges what came.
#ifndef QUILAN_CLIENT_MULTI_EXCHANGE_H
#define QUILAN_CLIENT_MULTI_EXCHANGE_H

#include <ctime>

#include "http/request_progress.h"
#include "platform/owned.h"
#include "platform/ssock_connect.h"
#include "quilan/multi.h"
#include "reply/bounded_feed.h"

namespace quilan::detail {

struct exchange_plan {
    address_list addresses;
    ssock_type_t type = SSOCK_TYPE_PLAIN;
    int timeout_ms = 0;              // of the connect sequence; 0: none
    int64_t deadline_us = 0;         // of every wait; 0: none
    cert_auth_info *cert = nullptr;  // TLS checks (kept by the caller until done)
    // The request (default pool; taken over, its first head_len bytes wiped
    // before release) and its length.
    char *request = nullptr;
    size_t request_len = 0;
    size_t head_len = 0;
    // A budget of whole seconds from budget_start (time()), checked after
    // the connect and after the request went out; budget_s 0: none.
    time_t budget_start = 0;
    int budget_s = 0;
    xml_ctx *ctx = nullptr;  // the body's parse (the caller's)
    long max_reply = 0;
};

// Where an exchange stopped and what came.
struct exchange_outcome {
    enum class stop : unsigned char {
        connect,           // no connection: step and why
        budget_connected,  // the budget ran out once connected
        send,              // the request did not go out: why
        budget_sent,       // the budget ran out once the request was out
        head,              // the reply head: status and progress (headers for 200)
    } stopped = stop::connect;
    connect_step step = connect_step::none;
    io_result why;
    int status = 0;
    request_progress progress;
    strtab_ptr headers;
    feed_result feed{0, {}};  // for status 200
};

using exchange_done = void (*)(void *user, exchange_outcome &outcome);

// Adds an exchange; done is called from qn_multi_run once it ends. The
// engine takes the plan's request over and reads the rest of the plan
// (kept by the caller) until done is called. False for want of memory
// (the request is released).
bool multi_add_exchange(qn_multi_t *m, exchange_plan &plan, exchange_done done, void *user);

}  // namespace quilan::detail

#endif
