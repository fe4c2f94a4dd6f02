// One HTTP call of the engine, step by step as its connection becomes
// ready. Every outcome is named by the blocking call's own steps
// (call_steps.h), so that both give the same result, error number, reason
// and kind.
#include "client/multi_call.h"

#include <cerrno>
#include <climits>
#include <cstdio>
#include <new>
#include <sys/epoll.h>
#include <sys/socket.h>

#include "http/http_internal.h"
#include "http/owned_auth.h"
#include "platform/ssock_idle.h"
#include "platform/support.h"

namespace quilan::detail {
namespace {

constexpr io_result kTimedOut{io_status::timed_out, ETIMEDOUT};
constexpr size_t kReceive = 16 * 1024;

int64_t earlier(int64_t a, int64_t b)
{
    if (a == 0)
        return b;
    if (b == 0)
        return a;
    return a < b ? a : b;
}

// The handle's time-out in microseconds; 0: none.
int64_t timeout_us(const qn_server_t *s)
{
    constexpr int kMaxSeconds = INT_MAX / 1000;
    const int t = s->timeout > kMaxSeconds ? kMaxSeconds : s->timeout;
    return t > 0 ? int64_t(t) * 1000000 : 0;
}

// A wait bounded by the handle's time-out starts now.
void start_wait(qn_multi_call *k)
{
    const int64_t t = timeout_us(k->s);
    k->wait_deadline = t ? util_microseconds() + t : 0;
}

void release_text(qn_multi_call *k)
{
    if (!k->text)
        return;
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
    k->fd = -1;
    k->events = 0;
}

void drop_conn(qn_multi_call *k)
{
    unwatch(k);
    ssock_delete(k->c.conn);
    k->c.conn = nullptr;
}

call_wait complete(qn_multi_call *k, qn_elem_t *result)
{
    release_text(k);
    k->result = http_finish(k->c, k->bounds, result);
    k->kind = k->c.kind;
    unwatch(k);
    if (k->body) {
        k->body->~reply_body();
        mempool_free(mempool_default(), k->body);
        k->body = nullptr;
    }
    k->ctx.reset();
    http_settle_connection(k->c);
    k->phase = call_phase::completed;
    return {};
}

call_wait try_next_address(qn_multi_call *k);

// The connection is up: the request goes out.
call_wait start_request(qn_multi_call *k)
{
    owned_auth cred;
    // The URL's credentials first, then the handle's.
    http_url_t u;
    int rc = http_parse_url(k->c.url.get(), &u);
    if (rc == 0) {
        if (u.hu_username)
            cred.auth.username = mempool_strdup(mempool_default(), u.hu_username);
        if (u.hu_username && u.hu_password)
            cred.auth.password = mempool_strdup(mempool_default(), u.hu_password);
        http_free_url(&u);
    }
    if (!http_fill_credentials(k->c, &cred.auth))
        return complete(k, nullptr);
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

// The connection opened by this call, kept in the handle with keep-alive.
call_wait connected(qn_multi_call *k)
{
    qn_server_t *s = k->s;
    mempool_free(mempool_default(), k->addrs);
    k->addrs = nullptr;
    if (s->keep_alive) {
        s->sock = k->c.conn;
        s->last_time_used = client_now_ms();
        s->kept_until = 0;
    }
    return start_request(k);
}

call_wait open_failed(qn_multi_call *k, int rc, const io_result &why)
{
    mempool_free(mempool_default(), k->addrs);
    k->addrs = nullptr;
    http_open_failed(k->c, rc, why);
    return complete(k, nullptr);
}

// The next address of the sequence, or the sequence's failure.
call_wait try_next_address(qn_multi_call *k)
{
    address_list &a = *k->addrs;
    while (k->addr_next < a.count) {
        const address_list::entry &e = a.at[k->addr_next];
        const size_t left = a.count - k->addr_next;
        ++k->addr_next;
        const int timeout_ms = int(timeout_us(k->s) / 1000);
        ssock_t *sock =
            ssock_create(SSOCK_TYPE_PLAIN, timeout_ms, e.family, k->c.deadline_us, &k->last_why);
        if (!sock)
            continue;
        if (k->c.deadline_us != 0 && util_microseconds() >= k->c.deadline_us) {
            ssock_delete(sock);
            k->last_why = kTimedOut;
            continue;
        }
        k->attempt_deadline = attempt_deadline(earlier(k->seq_deadline, k->c.deadline_us), left);
        k->c.conn = sock;
        k->wait_deadline = 0;
        if (connect(sock->fd, reinterpret_cast<const sockaddr *>(&e.addr), e.len) == 0)
            return connected(k);
        if (errno == EINPROGRESS || errno == EINTR)
            return {EPOLLOUT};
        k->last_why = {io_status::connect, errno};
        drop_conn(k);
    }
    if (a.count == 0)
        k->last_why = {io_status::connect, EHOSTUNREACH};
    const int err = k->last_why.err != 0 ? k->last_why.err : EIO;
    return open_failed(k, -err, k->last_why);
}

call_wait connect_ready(qn_multi_call *k)
{
    int err = 0;
    socklen_t len = sizeof err;
    if (getsockopt(k->c.conn->fd, SOL_SOCKET, SO_ERROR, &err, &len) < 0)
        err = errno;
    if (err == 0)
        return connected(k);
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
    rc = resolve_host(u.hu_host, u.hu_port, k->addrs);
    http_free_url(&u);
    if (rc != 0)
        return open_failed(k, rc, {io_status::resolve, 0});
    const int64_t t = timeout_us(k->s);
    k->seq_deadline = t ? util_microseconds() + t : 0;
    k->addr_next = 0;
    k->phase = call_phase::connecting;
    return try_next_address(k);
}

call_wait head_failed(qn_multi_call *k, int code)
{
    release_text(k);
    if (http_judge_head(k->c, code, k->progress, nullptr))
        return {};
    if (!k->c.resend)
        return complete(k, nullptr);
    unwatch(k);
    k->c.start_over();
    return open_new(k);
}

call_wait start_body(qn_multi_call *k, const char *rest, size_t n);

// Bytes of the reply: the head, then the body.
call_wait take_bytes(qn_multi_call *k, const char *data, size_t n)
{
    if (k->phase == call_phase::head) {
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
        if (code != QN_HTTP_STATUS_OK)
            return head_failed(k, code);
        // A good head only notes whether the server closes the connection.
        http_judge_head(k->c, code, k->progress, nullptr);
        return start_body(k, data + used, n - used);
    }
    size_t used = 0;
    if (!k->body->feed(data, n, &used))
        return {EPOLLIN};
    return complete(k, http_judge_body(k->c, k->bounds, k->body->result(), k->ctx.get()));
}

call_wait start_body(qn_multi_call *k, const char *rest, size_t n)
{
    long content_len;
    bool chunked;
    http_body_framing(k->c, &content_len, &chunked);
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
    k->ctx->max_attributes = k->s->max_attributes;
    const long len = content_len > INT_MAX ? INT_MAX : content_len;
    k->body = new (room) reply_body(k->ctx.get(), len, chunked, k->bounds.max_reply());
    k->phase = call_phase::body;
    if (k->body->done() || n > 0)
        return take_bytes(k, rest, n);
    return {EPOLLIN};
}

call_wait read_failed(qn_multi_call *k, const io_result &why)
{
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
    return complete(k, http_judge_body(k->c, k->bounds, k->body->result(), k->ctx.get()));
}

call_wait send_more(qn_multi_call *k)
{
    while (k->sent < k->text_len) {
        const ssize_t n = send(k->c.conn->fd, k->text + k->sent, k->text_len - k->sent,
                               MSG_NOSIGNAL | MSG_DONTWAIT);
        if (n > 0) {
            k->sent += size_t(n);
            start_wait(k);
            continue;
        }
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR))
            return {EPOLLOUT};
        k->progress.why = transfer_failure(n < 0 ? errno : EPIPE);
        return head_failed(k, QN_HTTP_ERR_SEND);
    }
    release_text(k);
    k->progress.stage = request_stage::no_reply;
    void *room = mempool_alloc(mempool_default(), sizeof(reply_head_parser));
    if (!room) {
        k->progress.why = {io_status::no_memory, ENOMEM};
        return head_failed(k, QN_HTTP_ERR_NO_MEMORY);
    }
    k->head = new (room) reply_head_parser(true);
    k->any = false;
    k->phase = call_phase::head;
    start_wait(k);
    return {EPOLLIN};
}

call_wait receive_more(qn_multi_call *k)
{
    char buf[kReceive];
    for (int round = 0; round < 4; ++round) {
        const ssize_t n = recv(k->c.conn->fd, buf, sizeof buf, MSG_DONTWAIT);
        if (n > 0) {
            start_wait(k);
            call_wait w = take_bytes(k, buf, size_t(n));
            if (w.events == 0 || k->phase == call_phase::completed)
                return w;
            continue;
        }
        if (n == 0)
            return read_failed(k, {io_status::end, 0});
        if (errno == EAGAIN || errno == EWOULDBLOCK)
            return {EPOLLIN};
        if (errno != EINTR)
            return read_failed(k, transfer_failure(errno));
    }
    return {EPOLLIN};
}

}  // namespace

bool call_driven(const qn_server_t *s)
{
    const bool http_style = s->style == QN_STYLE_LOGIN_PASSWORD || s->style == QN_STYLE_CERTIFICATE;
    return http_style && s->transport == QN_SERVER_TRANSPORT_HTTP && s->debugstyle == QN_NO_DEBUG;
}

void call_blocking(qn_multi_call *k, qn_elem_t *request)
{
    k->result = qn_server_invoke_elem(k->s, request);
    k->kind = qn_server_get_last_kind(k->s);
    k->phase = call_phase::completed;
}

call_wait call_start(qn_multi_call *k, qn_elem_t *request)
{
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
            k->c.reused = true;
            s->last_time_used = now;
            return start_request(k);
        }
        qn_server_drop_connection(s);
    }
    return open_new(k);
}

call_wait call_ready(qn_multi_call *k, uint32_t events)
{
    switch (k->phase) {
        case call_phase::connecting: return connect_ready(k);
        case call_phase::sending: return send_more(k);
        case call_phase::head:
        case call_phase::body: (void)events; return receive_more(k);
        case call_phase::completed: break;
    }
    return {};
}

call_wait call_expired(qn_multi_call *k)
{
    switch (k->phase) {
        case call_phase::connecting:
            k->last_why = kTimedOut;
            drop_conn(k);
            return try_next_address(k);
        case call_phase::sending:
            k->progress.why = kTimedOut;
            return head_failed(k, QN_HTTP_ERR_SEND);
        case call_phase::head:
        case call_phase::body: return read_failed(k, kTimedOut);
        case call_phase::completed: break;
    }
    return {};
}

int64_t call_next_deadline(const qn_multi_call *k)
{
    if (k->phase == call_phase::completed)
        return 0;
    if (k->phase == call_phase::connecting)
        return earlier(k->attempt_deadline, k->c.deadline_us);
    return earlier(k->wait_deadline, k->c.deadline_us);
}

}  // namespace quilan::detail

qn_multi_call::~qn_multi_call()
{
    using namespace quilan::detail;
    release_text(this);
    if (head) {
        head->~reply_head_parser();
        mempool_free(mempool_default(), head);
    }
    if (body) {
        body->~reply_body();
        mempool_free(mempool_default(), body);
    }
    mempool_free(mempool_default(), addrs);
}
