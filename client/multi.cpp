// The non-blocking engine: its calls in a list, their descriptors in one
// epoll set, their deadlines scanned on every round, and their completions
// called from qn_multi_run.
#include <cerrno>
#include <climits>
#include <new>
#include <sys/epoll.h>
#include <unistd.h>

#include "client/multi_call.h"
#include "platform/owned.h"
#include "platform/support.h"
#include "quilan/results.h"

using quilan::detail::call_phase;
using quilan::detail::call_wait;

// Drives a list of calls through one epoll set. Adding a call links it and takes its first step;
// each round of qn_multi_run then delivers finished calls, expires late ones, sleeps in epoll_wait
// and passes readiness on to the calls. watch applies what a step returned: it updates the epoll
// registration, or counts the call as completed and moves it to the front. Completions are called
// from deliver alone, so none runs inside qn_multi_add. The two counters must match the list at
// all times, as the loops end on them.
struct qn_multi {
    int ep = -1;
    // Running calls: the completed ones, whose completion is due, first;
    // new ones join at the end.
    qn_multi_call *head = nullptr;
    qn_multi_call *tail = nullptr;
    int running = 0;
    int completed = 0;  // calls whose completion is due
};

namespace {

// Leaves both counters alone, so that to_front can move a call without changing them; unlink is
// the one that adjusts them.
void take_out(qn_multi *m, qn_multi_call *k)
{
    if (k->prev)
        k->prev->next = k->next;
    else
        m->head = k->next;
    if (k->next)
        k->next->prev = k->prev;
    else
        m->tail = k->prev;
    k->prev = k->next = nullptr;
}

void link(qn_multi *m, qn_multi_call *k)
{
    k->prev = m->tail;
    if (m->tail)
        m->tail->next = k;
    else
        m->head = k;
    m->tail = k;
    ++m->running;
}

// A call just completed goes to the front, where deliver finds it.
void to_front(qn_multi *m, qn_multi_call *k)
{
    take_out(m, k);
    k->next = m->head;
    if (m->head)
        m->head->prev = k;
    else
        m->tail = k;
    m->head = k;
}

// Reads the call's phase to correct the completed count, so it must come before destroy.
void unlink(qn_multi *m, qn_multi_call *k)
{
    take_out(m, k);
    --m->running;
    if (k->phase == call_phase::completed)
        --m->completed;
}

// Frees a result still held here; whoever hands the result on must clear k->result first. The room
// came from the pool by placement new, hence the destructor called by hand.
void destroy(qn_multi_call *k)
{
    qn_elem_free(k->result);
    k->~qn_multi_call();
    mempool_free(mempool_default(), k);
}

// Registers the descriptor of the call's connection for what it waits on.
void watch(qn_multi *m, qn_multi_call *k, const call_wait &w)
{
    // Completing a call has already ended its watch, so the epoll set needs no change. The call
    // must be linked by now, since to_front takes it out of the list first.
    if (k->phase == call_phase::completed) {
        ++m->completed;
        to_front(m, k);
        return;
    }
    const int fd = k->c.conn ? k->c.conn->fd : -1;
    // Same descriptor, same events: the system call is spared. This relies on k->fd being reset to
    // -1 whenever a connection is closed, or a new connection with the same number would go
    // unregistered.
    if (fd < 0 || (k->fd == fd && k->events == w.events))
        return;
    epoll_event ev{};
    ev.events = w.events;
    ev.data.ptr = k;
    if (k->fd == fd) {
        epoll_ctl(m->ep, EPOLL_CTL_MOD, fd, &ev);
    } else {
        if (k->fd >= 0)
            epoll_ctl(m->ep, EPOLL_CTL_DEL, k->fd, nullptr);
        epoll_ctl(m->ep, EPOLL_CTL_ADD, fd, &ev);
    }
    k->fd = fd;
    k->events = w.events;
}

// Hands the completed calls over to their completions; a completion may
// add or cancel calls.
void deliver(qn_multi *m)
{
    while (m->completed > 0) {
        qn_multi_call *k = m->head;
        // Calls that qn_multi_add ran blocking are counted as completed but stay at the end of the
        // list, so the head may still be a running call.
        while (k && k->phase != call_phase::completed)
            k = k->next;
        if (!k)
            break;
        // Off the list before its completion runs, so the completion can change the list freely
        // and a cancel of this same call finds nothing. The next pass starts again from the head
        // for the same reason.
        unlink(m, k);
        if (k->raw) {
            k->raw->done(k->raw->user, k->raw->out);
            destroy(k);
            continue;
        }
        qn_multi_done_t d;
        d.result = k->result;
        d.eno = qn_results_errno(k->result);
        d.reason = qn_results_reason(k->result);
        d.kind = k->kind;
        // The result now belongs to the completion, or is freed below when there is none; destroy
        // must not free it again.
        k->result = nullptr;
        // Cleared before the completion, which may then add the next call on the same handle.
        k->s->in_multi = 0;
        if (k->done)
            k->done(k, &d, k->user);
        else
            qn_elem_free(d.result);
        destroy(k);
    }
}

// Expires the calls whose wait has passed; the earliest deadline of the
// others (0: none).
int64_t expire(qn_multi *m)
{
    const int64_t now = util_microseconds();
    int64_t next = 0;
    // A call that completes here moves to the front: the scan goes on
    // from the call after it.
    for (qn_multi_call *k = m->head, *after; k; k = after) {
        after = k->next;
        int64_t d = quilan::detail::call_next_deadline(k);
        if (d != 0 && d <= now) {
            watch(m, k, quilan::detail::call_expired(k));
            // An expired connect attempt may have moved on to another address with a deadline of
            // its own; a completed call gives 0.
            d = quilan::detail::call_next_deadline(k);
        }
        if (d != 0 && (next == 0 || d < next))
            next = d;
    }
    return next;
}

// Rounds up: 1500 us left gives (1500 + 999) / 1000 = 2 ms. Rounded down, the wait would end
// before the deadline and the loop would spin on waits of 0. An until of 0 means no deadline, so
// -1, epoll's endless wait.
int wait_ms(int64_t until, int64_t now)
{
    if (until == 0)
        return -1;
    if (until <= now)
        return 0;
    const int64_t ms = (until - now + 999) / 1000;
    return ms > INT_MAX ? INT_MAX : int(ms);
}

}  // namespace

extern "C" {

qn_multi_t *qn_multi_new(void)
{
    void *room = mempool_alloc(mempool_default(), sizeof(qn_multi));
    if (!room) {
        errno = ENOMEM;
        return nullptr;
    }
    auto *m = new (room) qn_multi();
    m->ep = epoll_create1(EPOLL_CLOEXEC);
    if (m->ep < 0) {
        const int e = errno;
        mempool_free(mempool_default(), m);
        errno = e;
        return nullptr;
    }
    return m;
}

void qn_multi_free(qn_multi_t *m)
{
    if (!m)
        return;
    // Cancelling unlinks the head, so the loop ends. No completion is called for these calls.
    while (m->head)
        qn_multi_cancel(m, m->head);
    close(m->ep);
    m->~qn_multi();
    mempool_free(mempool_default(), m);
}

qn_multi_call_t *qn_multi_add(qn_multi_t *m, qn_server_t *s, qn_elem_t *request,
                              qn_multi_done_fn done, void *user)
{
    if (!m || !s || !request) {
        errno = EINVAL;
        return nullptr;
    }
    // A handle carries one call at a time; in_multi is cleared on delivery or cancel.
    if (s->in_multi) {
        errno = EBUSY;
        return nullptr;
    }
    void *room = mempool_alloc(mempool_default(), sizeof(qn_multi_call));
    if (!room) {
        errno = ENOMEM;
        return nullptr;
    }
    auto *k = new (room) qn_multi_call(s, done, user);
    k->ep = m->ep;
    k->qlp = s->style == QN_STYLE_QLP;
    // The handle's time-out bounds the connect sequence and every wait.
    constexpr int kMaxSeconds = INT_MAX / 1000;
    // Capped at INT_MAX / 1000 = 2147483 seconds, so that the time-out in milliseconds,
    // 2147483000, still fits an int.
    const int seconds = s->timeout > kMaxSeconds ? kMaxSeconds : s->timeout;
    k->timeout_us = seconds > 0 ? int64_t(seconds) * 1000000 : 0;
    k->conn_type = qn_server_transport_conn_type(s->transport);
    k->use_sslv3 = s->use_sslv3;
    s->in_multi = 1;
    link(m, k);
    // A call the engine can't step through runs to its end right here, blocking the caller; its
    // completion still waits for qn_multi_run.
    if (!quilan::detail::call_driven(s)) {
        quilan::detail::call_blocking(k, request);
        ++m->completed;
        return k;
    }
    watch(m, k, quilan::detail::call_start(k, request));
    return k;
}

int qn_multi_run(qn_multi_t *m, int timeout_ms)
{
    if (!m) {
        errno = EINVAL;
        return -1;
    }
    constexpr int kEvents = 256;
    epoll_event ev[kEvents];
    // A negative timeout_ms means no limit: the loop then ends only when no call is left.
    const int64_t until = timeout_ms >= 0 ? util_microseconds() + int64_t(timeout_ms) * 1000 : 0;
    for (;;) {
        deliver(m);
        if (m->running == 0)
            return 0;
        const int64_t next = expire(m);
        deliver(m);
        if (m->running == 0)
            return 0;
        const int64_t now = util_microseconds();
        int wait = wait_ms(next, now);
        if (timeout_ms >= 0) {
            const int left = wait_ms(until, now);
            if (wait < 0 || left < wait)
                wait = left;
        }
        if (m->completed > 0)
            wait = 0;
        // On failure, such as EINTR, n is -1: no event is handled and the round starts over.
        const int n = epoll_wait(m->ep, ev, kEvents, wait);
        for (int i = 0; i < n; ++i) {
            // The pointers stay valid for the whole batch, because calls are destroyed only in
            // deliver and qn_multi_cancel, and neither runs in this loop.
            auto *k = static_cast<qn_multi_call *>(ev[i].data.ptr);
            if (k->phase != call_phase::completed)
                watch(m, k, quilan::detail::call_ready(k, ev[i].events));
        }
        // Deadlines that passed during the last wait are still served before returning. With a
        // timeout_ms of 0 this makes one round without sleeping.
        if (timeout_ms >= 0 && util_microseconds() >= until) {
            expire(m);
            deliver(m);
            break;
        }
    }
    return m->running;
}

int qn_multi_cancel(qn_multi_t *m, qn_multi_call_t *call)
{
    if (!m || !call) {
        errno = EINVAL;
        return 0;
    }
    qn_multi_call *k = m->head;
    // The caller's pointer is only compared until it is found in the list.
    while (k && k != call)
        k = k->next;
    if (!k) {
        errno = EINVAL;
        return 0;
    }
    unlink(m, k);
    if (k->phase != call_phase::completed && k->raw) {
        if (k->fd >= 0)
            epoll_ctl(m->ep, EPOLL_CTL_DEL, k->fd, nullptr);
        ssock_delete(k->c.conn);
        k->c.conn = nullptr;
    } else if (k->phase != call_phase::completed) {
        if (k->fd >= 0)
            epoll_ctl(m->ep, EPOLL_CTL_DEL, k->fd, nullptr);
        // A cancelled call's connection is in no known state: it is closed,
        // and a kept one dropped.
        if (k->c.conn && k->s->sock == k->c.conn)
            qn_server_drop_connection(k->s);
        else
            ssock_delete(k->c.conn);
        k->c.conn = nullptr;
        qn_request_finish(&k->c.req);
        k->s->last_kind = QN_KIND_PASSED;
    }
    if (!k->raw)
        k->s->in_multi = 0;
    destroy(k);
    return 1;
}

}  // extern "C"

namespace quilan::detail {

bool multi_add_exchange(qn_multi_t *m, exchange_plan &plan, exchange_done done, void *user)
{
    // An exchange has no handle: its bounds come from the plan, read
    // through a handle that holds no settings.
    static qn_server_t no_handle{};
    void *room = mempool_alloc(mempool_default(), sizeof(qn_multi_call));
    void *state = room ? mempool_alloc(mempool_default(), sizeof(raw_exchange)) : nullptr;
    // On failure the request is consumed all the same, its head wiped, and done is not called.
    if (!state) {
        mempool_free(mempool_default(), room);
        if (plan.request)
            wipe_secret(plan.request, plan.head_len);
        mempool_free(mempool_default(), plan.request);
        plan.request = nullptr;
        return false;
    }
    auto *k = new (room) qn_multi_call(&no_handle, nullptr, nullptr);
    k->raw = new (state) raw_exchange();
    // The plan is kept by pointer and must outlive the exchange; its request text changes owner
    // just below.
    k->raw->plan = &plan;
    k->raw->request = plan.request;
    k->raw->request_len = plan.request_len;
    k->raw->head_len = plan.head_len;
    plan.request = nullptr;
    k->raw->done = done;
    k->raw->user = user;
    k->ep = m->ep;
    k->timeout_us = int64_t(plan.timeout_ms) * 1000;
    k->conn_type = plan.type;
    k->use_sslv3 = plan.type == SSOCK_TYPE_PLAIN;
    link(m, k);
    watch(m, k, call_start_exchange(k));
    return true;
}

}  // namespace quilan::detail

extern "C" {

int qn_multi_running(const qn_multi_t *m) { return m ? m->running : 0; }

int qn_multi_fd(const qn_multi_t *m) { return m ? m->ep : -1; }

// For a caller with a loop of its own: wait on qn_multi_fd for at most this long, then call
// qn_multi_run. Completed calls give 0 because their descriptors are no longer watched and would
// wake nobody.
int qn_multi_timeout(const qn_multi_t *m)
{
    if (!m || m->running == 0)
        return -1;
    if (m->completed > 0)
        return 0;
    int64_t next = 0;
    for (const qn_multi_call *k = m->head; k; k = k->next) {
        const int64_t d = quilan::detail::call_next_deadline(k);
        if (d != 0 && (next == 0 || d < next))
            next = d;
    }
    return wait_ms(next, util_microseconds());
}

}  // extern "C"
