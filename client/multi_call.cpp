// One HTTP call of the engine, step by step as its connection becomes
// ready. Every outcome is named by the blocking call's own steps
// (call_steps.h), so that both give the same result, error number, reason
// and kind.
#include "client/multi_call.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <new>
#include <poll.h>
#include <sys/epoll.h>
#include <sys/socket.h>

#include <openssl/ssl.h>

#include "http/http_internal.h"
#include "client/qlp_steps.h"
#include "http/owned_auth.h"
#include "platform/ssock_idle.h"
#include "platform/ssock_internal.h"
#include "platform/support.h"

namespace quilan::detail {
namespace {

// Moves one call through its phases: connecting, handshake for TLS, sending, head, body,
// completed. call_start or call_start_exchange begins it; after that call_ready and call_expired
// pick the step by phase. A step runs as far as it can without waiting and returns the events to
// wait for, or leaves the call completed. Three kinds share the path: HTTP calls, session calls
// (qlp) and plain exchanges (raw), which part where requests are built, heads judged and outcomes
// stored. A watch must end before its connection closes, and a body must go before its parser
// context.
constexpr io_result kTimedOut{io_status::timed_out, ETIMEDOUT};
constexpr size_t kReceive = 16 * 1024;

// The epoll events of what a TLS step waits for (POLLIN, POLLOUT).
uint32_t epoll_events(short want)
{
    if (want == POLLIN)
        return EPOLLIN;
    return want == POLLOUT ? uint32_t(EPOLLOUT) : 0u;
}

// One non-blocking send or receive on the connection, plain or TLS: ok
// with the bytes moved, or with *events set when it must wait for them
// (nothing moved); end at the end of the stream; else why it failed.
io_result try_send(ssock_t *c, const char *data, size_t n, size_t *sent, uint32_t *events)
{
    *events = 0;
    *sent = 0;
    // TLS may need to read in order to write, or the reverse, so the events to wait for come from
    // the TLS step and not from the direction.
    if (c->ssl) {
        short want = 0;
        io_result r = tls_try_write(c, data, n, sent, &want);
        *events = epoll_events(want);
        return r;
    }
    // MSG_NOSIGNAL turns a write to a closed peer into EPIPE; without it SIGPIPE could end the
    // process.
    const ssize_t put = send(c->fd, data, n, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (put >= 0) {
        *sent = size_t(put);
        return {};
    }
    // An interrupted send moved nothing and is treated as a wait; a socket that is still writable
    // is reported again at once.
    if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) {
        *events = EPOLLOUT;
        return {};
    }
    return transfer_failure(errno);
}

io_result try_recv(ssock_t *c, char *buf, size_t n, size_t *got, uint32_t *events)
{
    *events = 0;
    *got = 0;
    if (c->ssl) {
        short want = 0;
        io_result r = tls_try_read(c, buf, n, got, &want);
        *events = epoll_events(want);
        return r;
    }
    const ssize_t took = recv(c->fd, buf, n, MSG_DONTWAIT);
    if (took > 0) {
        *got = size_t(took);
        return {};
    }
    // A read of 0 bytes is the peer's orderly end, which may be the proper end of a body without a
    // length, so it has a status of its own.
    if (took == 0)
        return {io_status::end, 0};
    if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) {
        *events = EPOLLIN;
        return {};
    }
    return transfer_failure(errno);
}

// A wait bounded by the handle's time-out starts now.
void start_wait(qn_multi_call *k)
{
    // Called again after each piece sent or received, so it bounds the silence between pieces and
    // not the whole call. A time-out of 0 leaves the wait without a deadline.
    const int64_t t = k->timeout_us;
    k->wait_deadline = t ? util_microseconds() + t : 0;
}

void release_text(qn_multi_call *k)
{
    if (!k->text)
        return;
    // Only the head is wiped, as it carries the credentials; the document after it is not.
    wipe_secret(k->text, k->head_len);
    mempool_free(mempool_default(), k->text);
    k->text = nullptr;
}

// Stops watching the call's descriptor, before its connection is closed
// (a closed descriptor's number may come back for another connection).
void unwatch(qn_multi_call *k)
{
    if (k->fd >= 0)
        epoll_ctl(k->ep, EPOLL_CTL_DEL, k->fd, nullptr);
    // With -1 stored, watch registers the next connection anew even if it gets the same descriptor
    // number.
    k->fd = -1;
    k->events = 0;
}

void drop_conn(qn_multi_call *k)
{
    unwatch(k);
    ssock_delete(k->c.conn);
    k->c.conn = nullptr;
}

// What a call holds while it waits: its descriptor's watch and its body.
void end_waiting(qn_multi_call *k)
{
    release_text(k);
    unwatch(k);
    // The body goes before the context, because its destructor still writes to the context when a
    // parser is left.
    if (k->body) {
        k->body->~reply_body();
        mempool_free(mempool_default(), k->body);
        k->body = nullptr;
    }
    k->ctx.reset();
}

call_wait complete(qn_multi_call *k, qn_elem_t *result)
{
    // Ends the watch first, since settling the connection may close it.
    end_waiting(k);
    k->result = http_finish(k->c, k->bounds, result);
    k->kind = k->c.kind;
    http_settle_connection(k->c);
    k->phase = call_phase::completed;
    return {};
}

// Completes a session-protocol call with its outcome: the connection is
// closed, as after every session call.
call_wait complete_qlp(qn_multi_call *k, const outcome &out)
{
    end_waiting(k);
    ssock_delete(k->c.conn);
    k->c.conn = nullptr;
    k->s->last_kind = out.kind;
    qn_request_finish(&k->c.req);
    // Ownership passes to the call; deliver hands it on, or destroy frees it.
    k->result = out.result;
    k->kind = out.kind;
    k->phase = call_phase::completed;
    return {};
}

// A failed session exchange: errno as the exchange left it stands for a
// missing error number, as in the blocking call.
call_wait qlp_exchange_failed(qn_multi_call *k, ssize_t code, io_result why)
{
    // Nothing that could change errno may come between the failing step and this line.
    if (why.err == 0)
        why.err = errno;
    return complete_qlp(k, qlp_failed(k->bounds, code, 0, why));
}

// The settings record of the call's TLS connections: a session call
// without one of the handle's collects why in a record of its own.
cert_auth_info *cert_of(qn_multi_call *k)
{
    if (k->raw)
        return k->raw->plan->cert;
    if (!k->qlp)
        return k->s->cert_info;
    if (k->s->transport != QN_SERVER_TRANSPORT_QLPS)
        return nullptr;
    return k->s->cert_info ? k->s->cert_info : &k->own_cert;
}

// Ends a plain exchange where it stopped; the outcome goes to its caller
// when the engine delivers it.
call_wait finish_raw(qn_multi_call *k, exchange_outcome::stop where)
{
    end_waiting(k);
    ssock_delete(k->c.conn);
    k->c.conn = nullptr;
    // The outcome lives in the raw exchange until deliver has called its done function, so nothing
    // may free it earlier.
    k->raw->out.stopped = where;
    k->phase = call_phase::completed;
    return {};
}

// Whether the exchange's budget of whole seconds is spent.
bool budget_spent(const qn_multi_call *k)
{
    const exchange_plan &p = *k->raw->plan;
    // With a budget of 30 started at second 100, 1 second is left at 129 and the budget is spent
    // at 130.
    return p.budget_s - static_cast<long>(time(nullptr) - p.budget_start) <= 0;
}

call_wait try_next_address(qn_multi_call *k);
call_wait connected(qn_multi_call *k);
call_wait open_failed(qn_multi_call *k, int rc, const io_result &why);

// A failed handshake ends the sequence: the server was found.
call_wait handshake_failed(qn_multi_call *k, const io_result &why, int ssl_err)
{
    unwatch(k);
    // The connection is still needed here to name the failure, so it is dropped only afterwards.
    io_result named = tls_handshake_failed(k->c.conn, cert_of(k), k->offered, why, ssl_err);
    drop_conn(k);
    // Callers expect a negative code; EIO stands in when the failure has no error number, so that
    // the code is never 0.
    return open_failed(k, -(named.err != 0 ? named.err : EIO), named);
}

call_wait handshake_step(qn_multi_call *k)
{
    int ssl_err = 0;
    short want = 0;
    io_result why = tls_connect_step(k->c.conn, &ssl_err, &want);
    // The handshake wants to read or write before it can go on; call_ready comes back to this
    // step.
    if (want != 0)
        return {epoll_events(want)};
    if (!why.ok())
        return handshake_failed(k, why, ssl_err);
    return connected(k);
}

// The connection is up: the request goes out.
call_wait start_request(qn_multi_call *k)
{
    if (k->raw) {
        // Checked again once the connection is up, as connecting may have used up the seconds.
        if (budget_spent(k))
            return finish_raw(k, exchange_outcome::stop::budget_connected);
        // The text moves from the exchange to the call; the cleared pointer keeps the destructor
        // from freeing it twice.
        k->text = k->raw->request;
        k->raw->request = nullptr;
        k->text_len = k->raw->request_len;
        k->head_len = k->raw->head_len;
        k->sent = 0;
        k->phase = call_phase::sending;
        start_wait(k);
        // Tries to send at once rather than waiting for a readiness round. The phase must be set
        // before, because call_ready chooses its step by it.
        return call_ready(k, EPOLLOUT);
    }
    if (k->qlp) {
        qn_server_t *s = k->s;
        io_result why;
        if (ssize_t code = qlp_request_text(s->username, s->password, k->c.req.doc,
                                            k->c.req.doc_len, &k->text, &k->head_len, &why))
            return qlp_exchange_failed(k, code, why);
        // The text is the session head followed by the document, so its length is the sum of both.
        k->text_len = k->head_len + k->c.req.doc_len;
        k->sent = 0;
        k->phase = call_phase::sending;
        start_wait(k);
        return call_ready(k, EPOLLOUT);
    }
    owned_auth cred;
    // The URL's credentials first, then the handle's.
    http_url_t u;
    int rc = http_parse_url(k->c.url.get(), &u);
    if (rc == 0) {
        if (u.hu_username)
            cred.auth.username = mempool_strdup(mempool_default(), u.hu_username);
        // A password in the URL counts only together with a user name.
        if (u.hu_username && u.hu_password)
            cred.auth.password = mempool_strdup(mempool_default(), u.hu_password);
        http_free_url(&u);
    }
    if (!http_fill_credentials(k->c, &cred.auth))
        return complete(k, nullptr);
    // A resend comes through here again, so what the first attempt recorded must not remain.
    k->progress = request_progress{};
    rc = http_post_text(k->c.url.get(), &cred.auth, k->c.req.doc, k->c.req.doc_len, &k->text,
                        &k->head_len, &k->text_len, &k->progress);
    if (rc != 0) {
        http_judge_head(k->c, rc, k->progress, nullptr);
        return complete(k, nullptr);
    }
    k->sent = 0;
    k->progress.stage = request_stage::writing;
    k->phase = call_phase::sending;
    start_wait(k);
    return call_ready(k, EPOLLOUT);
}

// The TCP connection is up; for TLS the handshake starts, with the
// handle's TLS context and its session offered for resumption.
call_wait tcp_connected(qn_multi_call *k)
{
    // A plain connection skips the handshake phase.
    if (k->c.conn->type != SSOCK_TYPE_TLS)
        return connected(k);
    // A plain exchange runs on a placeholder handle shared by all exchanges, so no TLS state of a
    // handle is passed for it.
    io_result why = tls_start(k->c.conn, cert_of(k), k->raw ? nullptr : &k->s->tls, &k->offered);
    if (!why.ok()) {
        drop_conn(k);
        return open_failed(k, -(why.err != 0 ? why.err : EIO), why);
    }
    k->phase = call_phase::handshake;
    // While connecting, this held the limit for one address; the handshake may use all that is
    // left of the sequence.
    k->attempt_deadline = earlier(k->seq_deadline, k->c.deadline_us);
    return handshake_step(k);
}

// A plain exchange's sequence reads the addresses of its plan; a call's
// own were resolved into a block of their own.
void release_addresses(qn_multi_call *k)
{
    if (!k->raw)
        mempool_free(mempool_default(), k->addrs);
    k->addrs = nullptr;
}

// The connection opened by this call, kept in the handle with keep-alive.
call_wait connected(qn_multi_call *k)
{
    qn_server_t *s = k->s;
    release_addresses(k);
    if (k->raw)
        return start_request(k);
    if (k->qlp) {
        int one = 1;
        // Without Nagle's delay, small writes leave at once.
        ssock_setsockopt(k->c.conn, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        return start_request(k);
    }
    if (s->keep_alive) {
        // From here on the handle and the call point to the same connection. qn_multi_cancel
        // compares the two to decide whether the handle has to let go of it.
        s->sock = k->c.conn;
        s->last_time_used = client_now_ms();
        // 0 means that no limit from the server is known; call_start reads it that way.
        s->kept_until = 0;
    }
    return start_request(k);
}

call_wait open_failed(qn_multi_call *k, int rc, const io_result &why)
{
    release_addresses(k);
    if (k->raw) {
        (void)rc;
        // A plain exchange reports the step and the reason of its last address instead of the
        // code.
        k->raw->out.step = k->last_step;
        k->raw->out.why = why;
        return finish_raw(k, exchange_outcome::stop::connect);
    }
    if (k->qlp) {
        const ssize_t code =
            rc == -1 ? QN_QLP_ERR_CANT_CONNECT_USING_HOSTEQUIV : QN_QLP_ERR_CANT_CONNECT;
        return complete_qlp(k, qlp_open_failed(k->s, k->bounds, code, -rc, why));
    }
    http_open_failed(k->c, rc, why);
    return complete(k, nullptr);
}

// The next address of the sequence, or the sequence's failure.
call_wait try_next_address(qn_multi_call *k)
{
    address_list &a = *k->addrs;
    while (k->addr_next < a.count) {
        const address_list::entry &e = a.at[k->addr_next];
        // Taken before the index moves, so it includes the address being tried: with 3 addresses
        // it is 3, then 2, then 1.
        const size_t left = a.count - k->addr_next;
        // Moved on before the attempt, so that a failure or an expiry found later continues with
        // the address after this one.
        ++k->addr_next;
        const int timeout_ms = int(k->timeout_us / 1000);
        ssock_t *sock =
            ssock_create(k->conn_type, timeout_ms, e.family, k->c.deadline_us, &k->last_why);
        k->last_step = sock ? connect_step::connect : connect_step::create;
        if (!sock)
            continue;
        sock->use_sslv3 = k->use_sslv3;
        // The call's overall deadline may pass between two addresses; the remaining ones then fail
        // here without connecting.
        if (k->c.deadline_us != 0 && util_microseconds() >= k->c.deadline_us) {
            ssock_delete(sock);
            k->last_why = kTimedOut;
            continue;
        }
        k->attempt_deadline = attempt_deadline(earlier(k->seq_deadline, k->c.deadline_us), left);
        k->c.conn = sock;
        // Connecting is bounded by attempt_deadline; the wait deadline starts with the request.
        k->wait_deadline = 0;
        if (connect(sock->fd, reinterpret_cast<const sockaddr *>(&e.addr), e.len) == 0)
            return tcp_connected(k);
        // The connection goes on being made in the background, after EINTR too; the socket turns
        // writable once it is decided.
        if (errno == EINPROGRESS || errno == EINTR)
            return {EPOLLOUT};
        k->last_why = {io_status::connect, errno};
        drop_conn(k);
    }
    // Without addresses the loop never ran and left no reason, so one is given here. Otherwise the
    // reason of the last address tried is reported.
    if (a.count == 0)
        k->last_why = {io_status::connect, EHOSTUNREACH};
    const int err = k->last_why.err != 0 ? k->last_why.err : EIO;
    return open_failed(k, -err, k->last_why);
}

call_wait connect_ready(qn_multi_call *k)
{
    int err = 0;
    socklen_t len = sizeof err;
    // The socket turns writable for a failed connect as well; SO_ERROR tells which it was.
    if (getsockopt(k->c.conn->fd, SOL_SOCKET, SO_ERROR, &err, &len) < 0)
        err = errno;
    if (err == 0)
        return tcp_connected(k);
    k->last_why = {io_status::connect, err};
    drop_conn(k);
    return try_next_address(k);
}

// The request or head failed with code: the blocking call's judgement,
// and the one resend on a new connection when a kept one was dead.
call_wait head_failed(qn_multi_call *k, int code);

call_wait open_new(qn_multi_call *k)
{
    http_url_t u;
    int rc = http_parse_url(k->c.url.get(), &u);
    if (rc != 0)
        return open_failed(
            k, rc, {rc == QN_HTTP_ERR_NO_MEMORY ? io_status::no_memory : io_status::invalid, -rc});
    k->addrs = static_cast<address_list *>(mempool_alloc(mempool_default(), sizeof(address_list)));
    if (!k->addrs) {
        http_free_url(&u);
        return open_failed(k, QN_HTTP_ERR_NO_MEMORY, {io_status::no_memory, ENOMEM});
    }
    new (k->addrs) address_list();
    // The lookup is done before this returns, so it holds up qn_multi_add, or qn_multi_run on a
    // resend. The host text belongs to u, which is freed only afterwards.
    rc = resolve_host(u.hu_host, u.hu_port, k->addrs);
    http_free_url(&u);
    if (rc != 0)
        return open_failed(k, rc, {io_status::resolve, 0});
    const int64_t t = k->timeout_us;
    // The sequence's time starts after the lookup, which is therefore not counted in it.
    k->seq_deadline = t ? util_microseconds() + t : 0;
    k->addr_next = 0;
    k->phase = call_phase::connecting;
    return try_next_address(k);
}

call_wait head_failed(qn_multi_call *k, int code)
{
    // A resend builds its text anew in start_request, so the old one must be gone.
    release_text(k);
    if (http_judge_head(k->c, code, k->progress, nullptr))
        return {};
    if (!k->c.resend)
        return complete(k, nullptr);
    // The old connection must leave the epoll set before the call starts over with another.
    unwatch(k);
    k->c.start_over();
    return open_new(k);
}

call_wait start_body(qn_multi_call *k, const char *rest, size_t n);
call_wait take_bytes(qn_multi_call *k, const char *data, size_t n);

// The body begins, its parser placed in room: it is fed what came with the
// head.
call_wait begin_body(qn_multi_call *k, void *room, xml_ctx *ctx, long len, bool chunked, long max,
                     const char *rest, size_t n)
{
    k->body = new (room) reply_body(ctx, len, chunked, max);
    k->phase = call_phase::body;
    // A body that is already done, being empty or too large, gets no readiness that would finish
    // it, so it is judged right away even with no bytes at hand.
    if (k->body->done() || n > 0)
        return take_bytes(k, rest, n);
    return {EPOLLIN};
}

// The request could not go (all) out.
call_wait send_failed(qn_multi_call *k, const io_result &why)
{
    if (k->raw) {
        k->raw->out.why = why;
        return finish_raw(k, exchange_outcome::stop::send);
    }
    if (k->qlp)
        return qlp_exchange_failed(k, qlp_send_failed(k->head_len, k->sent), why);
    k->progress.why = why;
    return head_failed(k, QN_HTTP_ERR_SEND);
}

// The body is done: judged as the blocking call judges it.
call_wait body_done(qn_multi_call *k)
{
    if (k->raw) {
        // Copied now, because ending the wait destroys the body.
        k->raw->out.feed = k->body->result();
        return finish_raw(k, exchange_outcome::stop::head);
    }
    // The body is judged while its context is still alive; complete then releases both.
    if (!k->qlp)
        return complete(k, http_judge_body(k->c, k->bounds, k->body->result(), k->ctx.get()));
    outcome out{nullptr, QN_KIND_PASSED};
    if (!qlp_judge_body(k->bounds, k->body->result(), k->ctx.get(), &out))
        return qlp_exchange_failed(k, QN_QLP_ERR_CANT_ALLOC_REPLY_XML_BUF, {});
    return complete_qlp(k, out);
}

// The session reply head is done, or failed (why).
call_wait qlp_head_done(qn_multi_call *k, const io_result &why, const char *rest, size_t n)
{
    const int code = k->qhead->result();
    const int len = k->qhead->content_length();
    if (code != QN_HTTP_STATUS_OK)
        return qlp_exchange_failed(k, code, why);
    // A limit of 0 means none. A stated length over it ends the call before a context is made.
    const long max = k->bounds.max_reply();
    if (max > 0 && len > max)
        return complete_qlp(k, too_large(k->bounds));
    if (__atomic_load_n(&qn_xml_debug, __ATOMIC_RELAXED) > 0)
        fputs("::XML DEBUG BEGIN::\n", stderr);
    k->ctx.reset(xml_create());
    void *room = k->ctx ? mempool_alloc(mempool_default(), sizeof(reply_body)) : nullptr;
    if (!room)
        return qlp_exchange_failed(k, QN_QLP_ERR_CANT_ALLOC_REPLY_XML_BUF, {});
    // Must be set before the body is made: its constructor reads the limit for the attribute
    // guard.
    k->ctx->max_attributes = k->s->max_attributes;
    return begin_body(k, room, k->ctx.get(), len, false, max, rest, n);
}

// The exchange's reply head is done: for 200 the body follows, as
// xml_parse_bounded reads it.
call_wait raw_head_done(qn_multi_call *k, int code, const char *rest, size_t n)
{
    exchange_outcome &out = k->raw->out;
    out.status = code;
    out.progress = k->progress;
    // The headers change owner from the call to the outcome.
    out.headers.reset(k->c.headers.release());
    if (code != QN_HTTP_STATUS_OK)
        return finish_raw(k, exchange_outcome::stop::head);
    const long len = out.progress.framing.length;
    void *room = mempool_alloc(mempool_default(), sizeof(reply_body));
    if (!room) {
        // The context is the caller's, so the lack of memory is noted there as well as in the feed
        // result.
        k->raw->plan->ctx->no_memory = 1;
        out.feed = {0, {io_status::no_memory, ENOMEM}};
        return finish_raw(k, exchange_outcome::stop::head);
    }
    return begin_body(k, room, k->raw->plan->ctx, len, false, k->raw->plan->max_reply, rest, n);
}

// Bytes of the reply: the head, then the body.
call_wait take_bytes(qn_multi_call *k, const char *data, size_t n)
{
    if (k->phase == call_phase::head && k->qlp) {
        size_t used = 0;
        // The head may arrive in several pieces; the parser keeps its state between them.
        if (!feed_bytes(*k->qhead, data, n, &used))
            return {EPOLLIN};
        return qlp_head_done(k, {}, data + used, n - used);
    }
    if (k->phase == call_phase::head) {
        // Remembers whether a single byte of the reply came, which http_head_outcome is told.
        if (n > 0)
            k->any = true;
        size_t used = 0;
        if (!feed_bytes(*k->head, data, n, &used))
            return {EPOLLIN};
        strtab_t *headers = nullptr;
        const int code = http_head_outcome(*k->head, {}, k->any, &headers, &k->progress);
        k->c.headers.reset(headers);
        k->head->~reply_head_parser();
        mempool_free(mempool_default(), k->head);
        k->head = nullptr;
        // The head may have ended inside this piece: of 500 bytes with 300 used, the last 200
        // already belong to the body.
        if (k->raw)
            return raw_head_done(k, code, data + used, n - used);
        if (code != QN_HTTP_STATUS_OK)
            return head_failed(k, code);
        // A good head only notes whether the server closes the connection.
        http_judge_head(k->c, code, k->progress, nullptr);
        return start_body(k, data + used, n - used);
    }
    size_t used = 0;
    if (!k->body->feed(data, n, &used))
        return {EPOLLIN};
    return body_done(k);
}

call_wait start_body(qn_multi_call *k, const char *rest, size_t n)
{
    long content_len;
    bool chunked;
    http_body_framing(k->c, &content_len, &chunked);
    // A body that won't fit is refused before anything is allocated for it.
    if (!http_body_fits(k->c, k->bounds, content_len))
        return complete(k, nullptr);
    if (__atomic_load_n(&qn_xml_debug, __ATOMIC_RELAXED) > 0)
        fputs("::XML DEBUG BEGIN::\n", stderr);
    k->ctx.reset(xml_create());
    void *room = k->ctx ? mempool_alloc(mempool_default(), sizeof(reply_body)) : nullptr;
    if (!room) {
        k->c.fail(QN_API_ERR_NO_MEMORY, "Unable to allocate memory", QN_KIND_NO_MEMORY);
        return complete(k, nullptr);
    }
    // The guard inside the body reads this limit when it is constructed, so it comes before
    // begin_body.
    k->ctx->max_attributes = k->s->max_attributes;
    const long len = content_len > INT_MAX ? INT_MAX : content_len;
    return begin_body(k, room, k->ctx.get(), len, chunked, k->bounds.max_reply(), rest, n);
}

// Ends the phase the call was in. In the head the parser's partial state decides the code; in the
// body the end of the stream may be the proper end, while other failures are not.
call_wait read_failed(qn_multi_call *k, const io_result &why)
{
    if (k->phase == call_phase::head && k->raw) {
        strtab_t *headers = nullptr;
        const int code = http_head_outcome(*k->head, why, k->any, &headers, &k->progress);
        k->c.headers.reset(headers);
        return raw_head_done(k, code, nullptr, 0);
    }
    if (k->phase == call_phase::head && k->qlp) {
        // Tells the head parser that nothing more comes, so that its result can be asked for.
        k->qhead->end_of_input();
        return qlp_head_done(k, why, nullptr, 0);
    }
    if (k->phase == call_phase::head) {
        strtab_t *headers = nullptr;
        const int code = http_head_outcome(*k->head, why, k->any, &headers, &k->progress);
        k->c.headers.reset(headers);
        return head_failed(k, code);
    }
    if (why.status == io_status::end)
        k->body->end_of_stream();
    else
        k->body->failed(why);
    return body_done(k);
}

call_wait send_more(qn_multi_call *k)
{
    while (k->sent < k->text_len) {
        size_t put = 0;
        uint32_t events = 0;
        io_result why =
            try_send(k->c.conn, k->text + k->sent, k->text_len - k->sent, &put, &events);
        if (events != 0)
            return {events};
        // Nothing sent, no error and nothing to wait for counts as a broken pipe; otherwise this
        // loop would never end.
        if (!why.ok() || put == 0)
            return send_failed(k, why.ok() ? transfer_failure(EPIPE) : why);
        k->sent += put;
        start_wait(k);
    }
    // Released as soon as the last byte is out, so the credentials don't stay in memory while the
    // reply is awaited.
    release_text(k);
    // The budget is checked a second time, as sending may have taken long.
    if (k->raw && budget_spent(k))
        return finish_raw(k, exchange_outcome::stop::budget_sent);
    if (k->qlp) {
        void *room = mempool_alloc(mempool_default(), sizeof(qlp_reply_head));
        if (!room)
            return qlp_exchange_failed(k, QN_QLP_ERR_CANT_ALLOC_REPLY_XML_BUF, {});
        k->qhead = new (room) qlp_reply_head();
        k->phase = call_phase::head;
        start_wait(k);
        return {EPOLLIN};
    }
    k->progress.stage = request_stage::no_reply;
    // A request sent once more has the parser of its first reply head.
    if (k->head) {
        k->head->~reply_head_parser();
        mempool_free(mempool_default(), k->head);
        k->head = nullptr;
    }
    void *room = mempool_alloc(mempool_default(), sizeof(reply_head_parser));
    if (!room) {
        k->progress.why = {io_status::no_memory, ENOMEM};
        if (k->raw) {
            k->raw->out.status = QN_HTTP_ERR_NO_MEMORY;
            k->raw->out.progress = k->progress;
            return finish_raw(k, exchange_outcome::stop::head);
        }
        return head_failed(k, QN_HTTP_ERR_NO_MEMORY);
    }
    k->head = new (room) reply_head_parser(true);
    // Reset for each request sent, or bytes of an earlier reply would count for this one.
    k->any = false;
    k->phase = call_phase::head;
    start_wait(k);
    return {EPOLLIN};
}

// Reads until the connection has nothing more for now (TLS may hold
// decrypted bytes that no readiness announces) or the call is done.
call_wait receive_more(qn_multi_call *k)
{
    char buf[kReceive];
    for (;;) {
        size_t got = 0;
        uint32_t events = 0;
        io_result why = try_recv(k->c.conn, buf, sizeof buf, &got, &events);
        if (events != 0)
            return {events};
        if (!why.ok())
            return read_failed(k, why);
        // Bytes arrived, so the time-out starts afresh.
        start_wait(k);
        call_wait w = take_bytes(k, buf, got);
        if (w.events == 0 || k->phase == call_phase::completed)
            return w;
    }
}

}  // namespace

// Tells which calls the engine can step through itself; qn_multi_add runs the others blocking. A
// session call must not find a connection open in its handle, while an HTTP call may, since
// call_start can reuse it.
bool call_driven(const qn_server_t *s)
{
    if (s->style == QN_STYLE_QLP) {
        const bool qlp =
            s->transport == QN_SERVER_TRANSPORT_QLP || s->transport == QN_SERVER_TRANSPORT_QLPS;
        return qlp && s->debugstyle == QN_NO_DEBUG && !s->sock;
    }
    const bool http_style = s->style == QN_STYLE_LOGIN_PASSWORD || s->style == QN_STYLE_CERTIFICATE;
    const bool http =
        s->transport == QN_SERVER_TRANSPORT_HTTP || s->transport == QN_SERVER_TRANSPORT_HTTPS;
    return http_style && http && s->debugstyle == QN_NO_DEBUG;
}

// Does the whole call before returning. It marks the phase but can't reach the engine's counter,
// so the caller has to raise completed itself.
void call_blocking(qn_multi_call *k, qn_elem_t *request)
{
    k->result = qn_server_invoke_elem(k->s, request);
    k->kind = qn_server_get_last_kind(k->s);
    k->phase = call_phase::completed;
}

namespace {

// The session call's checks, its request and the start of its connect
// sequence, as qn_server_invoke_elem_qlp and qn_qlp_socket_open_cert.
call_wait qlp_start(qn_multi_call *k, qn_elem_t *request)
{
    qn_server_t *s = k->s;
    // The checks come before connecting, so a request that can't be sent costs no connection.
    if (!qn_server_header_texts_safe(s))
        return complete_qlp(k, qlp_line_break());
    if (ssize_t code = qlp_build(s, request, &k->c.req))
        return complete_qlp(k, qlp_failed(k->bounds, code, 0, {}));
    if (qn_qlp_header_length(s->username, s->password, k->c.req.doc_len) < 0)
        return complete_qlp(k, qlp_header_too_long());
    qn_transport_print_input(s, &k->c.req);
    if (qn_client_xml_debug_from_env()) {
        fprintf(stderr, "QN_SERVER_INVOKE_ELEM:\nXML=::%s::\n\n", k->c.req.doc);
        fflush(stderr);
    }
    struct in6_addr literal;
    const char *host = s->host;
    const bool is_literal =
        host && (inet_addr(host) != INADDR_NONE || inet_pton(AF_INET6, host, &literal) == 1);
    // A name is resolved only if the handle allows lookups; address literals pass in any case.
    if (!is_literal && (!s->look_up_host || !host))
        return open_failed(k, -2, {io_status::invalid, 0});
    k->addrs = static_cast<address_list *>(mempool_alloc(mempool_default(), sizeof(address_list)));
    if (!k->addrs)
        return qlp_exchange_failed(k, QN_QLP_ERR_CANT_ALLOC_REQUEST_XML_BUF, {});
    new (k->addrs) address_list();
    if (resolve_host(host, static_cast<uint16_t>(s->port), k->addrs) != 0)
        return open_failed(k, -2, {io_status::resolve, 0});
    const int64_t t = k->timeout_us;
    k->seq_deadline = t ? util_microseconds() + t : 0;
    k->addr_next = 0;
    k->phase = call_phase::connecting;
    return try_next_address(k);
}

}  // namespace

call_wait call_start_exchange(qn_multi_call *k)
{
    // Borrowed from the plan, so the plan must stay alive; release_addresses and the destructor
    // leave it unfreed for this reason.
    k->addrs = &k->raw->plan->addresses;
    k->c.deadline_us = k->raw->plan->deadline_us;
    const int64_t t = k->timeout_us;
    k->seq_deadline = t ? util_microseconds() + t : 0;
    k->addr_next = 0;
    k->phase = call_phase::connecting;
    if (k->addrs->count == 0) {
        k->last_why = {io_status::connect, EHOSTUNREACH};
        // With an empty list the loop that sets last_step never runs, yet the outcome reports that
        // step.
        k->last_step = connect_step::connect;
    }
    return try_next_address(k);
}

call_wait call_start(qn_multi_call *k, qn_elem_t *request)
{
    if (k->qlp)
        return qlp_start(k, request);
    if (!http_prepare(k->c, request))
        return complete(k, nullptr);
    qn_server_t *s = k->s;
    if (s->keep_alive && s->sock) {
        // Young enough for the client and for the server, quiet, and with
        // nothing of an earlier reply left in it.
        const uint64_t now = client_now_ms();
        if (s->last_time_used + QN_KEEP_ALIVE_WINDOW_MS > now &&
            (s->kept_until == 0 || now < s->kept_until) && ssock_buffered(s->sock) == 0 &&
            ssock_idle_usable(s->sock)) {
            k->c.conn = s->sock;
            // Marks the connection as a kept one, which the server may have closed in the
            // meantime.
            k->c.reused = true;
            s->last_time_used = now;
            return start_request(k);
        }
        // Too old or not quiet: closed here, so that the handle holds no stale connection when the
        // new one takes its place.
        qn_server_drop_connection(s);
    }
    return open_new(k);
}

// The phase alone picks the step. The events are not looked at, as the step's own system call
// finds out about errors and hang-ups.
call_wait call_ready(qn_multi_call *k, uint32_t events)
{
    switch (k->phase) {
        case call_phase::connecting: return connect_ready(k);
        case call_phase::handshake: return handshake_step(k);
        case call_phase::sending: return send_more(k);
        case call_phase::head:
        case call_phase::body: (void)events; return receive_more(k);
        case call_phase::completed: break;
    }
    return {};
}

// Only a connect attempt that ran out of time goes on to another address; in the later phases the
// time-out is that phase's failure.
call_wait call_expired(qn_multi_call *k)
{
    switch (k->phase) {
        case call_phase::connecting:
            k->last_why = kTimedOut;
            drop_conn(k);
            return try_next_address(k);
        case call_phase::handshake: return handshake_failed(k, kTimedOut, SSL_ERROR_SYSCALL);
        case call_phase::sending: return send_failed(k, kTimedOut);
        case call_phase::head:
        case call_phase::body: return read_failed(k, kTimedOut);
        case call_phase::completed: break;
    }
    return {};
}

// 0 means nothing to wait for, as expire and qn_multi_timeout read it. The engine asks again on
// each round, so a step may change the deadlines without telling it.
int64_t call_next_deadline(const qn_multi_call *k)
{
    if (k->phase == call_phase::completed)
        return 0;
    if (k->phase == call_phase::connecting || k->phase == call_phase::handshake)
        return earlier(k->attempt_deadline, k->c.deadline_us);
    return earlier(k->wait_deadline, k->c.deadline_us);
}

}  // namespace quilan::detail

// A delivered call has given up its text and body already; a cancelled one may still hold them at
// any stage. The context is a member and is destroyed after this code has run, so the body can
// still reach it.
qn_multi_call::~qn_multi_call()
{
    using namespace quilan::detail;
    release_text(this);
    if (head) {
        head->~reply_head_parser();
        mempool_free(mempool_default(), head);
    }
    if (qhead) {
        qhead->~qlp_reply_head();
        mempool_free(mempool_default(), qhead);
    }
    mempool_default_free(own_cert.err_info);
    if (!raw)
        mempool_free(mempool_default(), addrs);
    if (raw) {
        // Still set only if the exchange never reached the sending phase; its head is wiped like
        // that of a sent text.
        if (raw->request) {
            wipe_secret(raw->request, raw->head_len);
            mempool_free(mempool_default(), raw->request);
        }
        raw->~raw_exchange();
        mempool_free(mempool_default(), raw);
    }
    if (body) {
        body->~reply_body();
        mempool_free(mempool_default(), body);
    }
}
