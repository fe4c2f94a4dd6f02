// Multi-host runs: every appliance with its own connection, time budget
// and reply context, on worker threads; the caller waits for all.
//
// Each host gets a job record holding its own copies of the host
// description, the credentials and the command body. The runner starts at
// most one worker per processor while jobs are unclaimed; each worker
// drives its share of the hosts at once on a non-blocking engine
// (client/multi_exchange.h), claiming the next unclaimed job whenever one
// of its hosts is done, so that no host waits behind another on the
// network. The blocking run of one host (xml_run_thread) and the engine's
// share the preparation and the judgement of a host. The jobs live in a queue record shared by the runner and
// the workers through a reference count, so a worker that the runner could
// not await keeps everything it uses alive until it ends and then releases
// it itself; the caller's memory is never read after the run returns.
#include <arpa/inet.h>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <new>
#include <sched.h>
#include <unistd.h>
#include <netinet/in.h>

#include "appliance/jv_internal.h"
#include "elem/kind_of.h"
#include "client/multi_exchange.h"
#include "http/owned_auth.h"
#include "http/request_progress.h"
#include "platform/fd_room.h"
#include "platform/ssock_connect.h"
#include "platform/support.h"
#include "reply/bounded_feed.h"

int (*jv_thread_join)(thread_t *, long, void **) = thread_join;

using namespace quilan::detail;

namespace {

long live_jobs = 0;

mempool_t *pool() { return mempool_default(); }

void job_free(jv_xmlrun_arg *job)
{
    if (!job)
        return;
    strtab_delete(job->xa_item);
    mempool_free(pool(), job->xa_xml);
    release_auth(&job->xa_auth);
    xml_release(job->xa_result);
    mempool_free(pool(), job);
    __atomic_sub_fetch(&live_jobs, 1, __ATOMIC_ACQ_REL);
}

bool copy_text(strtab_t *to, const strtab_t *from, const char *key)
{
    const char *v = strtab_get(from, key);
    return !v || strtab_add(to, key, v) == 0;
}

// The worker's copy of what it reads from a host description.
strtab_t *host_copy(const strtab_t *item, AuthInfo *auth_store)
{
    strtab_t *t = strtab_new();
    if (!t)
        return nullptr;
    bool ok =
        copy_text(t, item, "host") && copy_text(t, item, "port") && copy_text(t, item, "transport");
    if (ok) {
        if (const auto *auth = static_cast<const AuthInfo *>(strtab_get_ptr(item, "auth"))) {
            if (auth->username)
                ok = (auth_store->username = mempool_strdup(pool(), auth->username)) != nullptr;
            if (ok && auth->password)
                ok = (auth_store->password = mempool_strdup(pool(), auth->password)) != nullptr;
            ok = ok && strtab_add_ptr(t, "auth", auth_store) == 0;
        }
    }
    if (!ok) {
        strtab_delete(t);
        return nullptr;
    }
    return t;
}

jv_xmlrun_arg *job_new(const strtab_t *item, const char *xml, int timeout, int64_t deadline)
{
    auto *job = static_cast<jv_xmlrun_arg *>(mempool_zalloc(pool(), sizeof(jv_xmlrun_arg)));
    if (!job)
        return nullptr;
    __atomic_add_fetch(&live_jobs, 1, __ATOMIC_ACQ_REL);
    job->xa_timeout = timeout;
    job->xa_deadline = deadline;
    job->xa_max_reply = jv_api.max_reply;
    job->xa_result = xml_create();
    job->xa_xml = mempool_strdup(pool(), xml ? xml : "");
    bool ok = job->xa_result && job->xa_xml;
    if (ok && item)
        ok = (job->xa_item = host_copy(item, &job->xa_auth)) != nullptr;
    if (!ok) {
        job_free(job);
        return nullptr;
    }
    return job;
}

}  // namespace

// The jobs of one run, claimed in order by the runner (for a new worker)
// and by workers that are done with one; freed with its jobs by whichever
// of runner and workers lets go last.
struct jv_run_queue {
    jv_xmlrun_arg **jobs;
    size_t n;
    size_t next;   // atomic: the next job to claim (may pass n)
    int refs;      // atomic
    size_t share;  // the jobs a worker has in flight at most
};

namespace {

using run_queue = jv_run_queue;

void queue_release(run_queue *q)
{
    if (__atomic_sub_fetch(&q->refs, 1, __ATOMIC_ACQ_REL) != 0)
        return;
    for (size_t i = 0; i < q->n; ++i)
        job_free(q->jobs[i]);
    mempool_free(pool(), q->jobs);
    mempool_free(pool(), q);
}

}  // namespace

long jv_live_jobs(void) { return __atomic_load_n(&live_jobs, __ATOMIC_ACQUIRE); }

namespace {

// What a host's run needs besides its job: the plan of its exchange and
// the TLS checks of its connection. Null from host_prepare when the job was
// judged before anything was sent.
struct host_run {
    exchange_plan plan;
    cert_auth_info cert;
    jv_xmlrun_arg *job;
    time_t start;
};

// Past the run's deadline every wait fails: that is then why.
int host_fail(xml_ctx *ctx, int64_t deadline, jv_api_error_t code, qn_kind_t kind)
{
    if (jv_deadline_passed(deadline))
        jv_fail(ctx, JV_API_TIMEOUT_ERROR, QN_KIND_TIMED_OUT);
    else
        jv_fail(ctx, code, kind);
    return -1;
}

// The host's checks, addresses, bounds and request; false (*rc the run's
// result) when the job ends here.
bool host_prepare(jv_xmlrun_arg *arg, host_run *run, int *rc)
{
    *rc = -1;
    run->start = time(nullptr);
    run->job = arg;
    if (!arg || !arg->xa_result) {
        log_message(LOG_PRIO_ERR, "Invalid argument");
        return false;
    }
    xml_ctx *ctx = arg->xa_result;
    jv_fail(ctx, JV_API_ERROR, QN_KIND_INVALID);
    if (!arg->xa_item) {
        log_message(LOG_PRIO_ERR, "Invalid argument");
        return false;
    }
    const char *host = strtab_get(arg->xa_item, "host");
    const long port = strtab_get_num(arg->xa_item, "port");
    const auto *auth = static_cast<const AuthInfo *>(strtab_get_ptr(arg->xa_item, "auth"));
    const long transport = strtab_get_num_default(arg->xa_item, "transport", JV_API_TRANSPORT_HTTP);
    // An unknown transport is refused rather than guessed.
    if (transport != JV_API_TRANSPORT_HTTP && transport != JV_API_TRANSPORT_HTTPS)
        return false;

    exchange_plan &p = run->plan;
    if (resolve_host(host, static_cast<uint16_t>(port), &p.addresses) != 0) {
        jv_fail(ctx, JV_API_TRANSPORT_ERROR, QN_KIND_RESOLVE);
        return false;
    }
    // Budgets beyond what a millisecond time-out can hold are capped.
    p.timeout_ms = arg->xa_timeout <= 0               ? 0
                   : arg->xa_timeout > INT_MAX / 1000 ? INT_MAX / 1000 * 1000
                                                      : arg->xa_timeout * 1000;
    p.deadline_us = arg->xa_deadline;
    p.type = jv_api_transport_map[transport];
    jv_tls_checks(&run->cert, host);
    p.cert = transport == JV_API_TRANSPORT_HTTPS ? &run->cert : nullptr;
    p.budget_start = run->start;
    p.budget_s = arg->xa_timeout;
    p.ctx = ctx;
    p.max_reply = arg->xa_max_reply;
    io_result why;
    if (request_text(auth, arg->xa_xml, &p.request, &p.request_len, &p.head_len, &why) != 0) {
        jv_tls_done(&run->cert);
        *rc = host_fail(ctx, p.deadline_us, JV_API_TRANSPORT_ERROR, kind_of(why.status));
        return false;
    }
    return true;
}

// Judges how the host's exchange ended into its context; the run's result.
int host_judge(host_run *run, exchange_outcome &o)
{
    jv_tls_done(&run->cert);
    xml_ctx *ctx = run->job->xa_result;
    const int64_t deadline = run->plan.deadline_us;
    using stop = exchange_outcome::stop;
    switch (o.stopped) {
        case stop::connect:
            if (o.step != connect_step::create)
                return host_fail(ctx, deadline, JV_API_TRANSPORT_ERROR, kind_of(o.why.status));
            jv_fail_no_socket(ctx, strtab_get(run->job->xa_item, "host"),
                              o.why.err != 0 ? o.why.err : EIO);
            return -1;
        case stop::budget_connected:
        case stop::budget_sent:
            return host_fail(ctx, deadline, JV_API_TIMEOUT_ERROR, QN_KIND_TIMED_OUT);
        case stop::send:
            return host_fail(ctx, deadline, JV_API_TRANSPORT_ERROR, kind_of(o.why.status));
        case stop::head: break;
    }
    // A whole head with a status that is no answer is a bad reply.
    const qn_kind_t head_kind =
        o.progress.why.ok() ? QN_KIND_BAD_REPLY : kind_of(o.progress.why.status);
    switch (o.status) {
        case QN_HTTP_STATUS_OK: {
            ctx->api_error = JV_API_SUCCESS;
            const long max_reply = run->job->xa_max_reply;
            jv_judge_feed(ctx, o.feed, deadline, max_reply);
            break;
        }
        case QN_HTTP_STATUS_UNAUTHORIZED: jv_fail(ctx, JV_API_AUTH_ERROR, QN_KIND_AUTH); break;
        case QN_HTTP_STATUS_NOT_FOUND:
        case QN_HTTP_ERR_SEND:
            // A reply head that did not come by the run's deadline timed out.
            if (o.status == QN_HTTP_ERR_SEND && jv_deadline_passed(deadline))
                jv_fail(ctx, JV_API_TIMEOUT_ERROR, QN_KIND_TIMED_OUT);
            else
                jv_fail(ctx, JV_API_VERSION_ERROR, head_kind);
            break;
        case QN_HTTP_STATUS_PROXY_AUTH_REQUIRED:
            jv_fail(ctx, JV_API_TRANSPORT_ERROR, QN_KIND_AUTH);
            break;
        default: jv_fail(ctx, JV_API_TRANSPORT_ERROR, head_kind); break;
    }
    return 0;
}

bool budget_left(const host_run &run)
{
    return run.plan.budget_s - static_cast<long>(time(nullptr) - run.start) > 0;
}

// The host's exchange made with blocking steps.
void exchange_blocking(host_run &run, exchange_outcome &o)
{
    exchange_plan &p = run.plan;
    const scope_guard release([&p] {
        wipe_secret(p.request, p.head_len);
        mempool_free(pool(), p.request);
        p.request = nullptr;
    });
    connect_plan plan;
    plan.type = p.type;
    plan.timeout_ms = p.timeout_ms;
    plan.deadline_us = p.deadline_us;
    plan.cert = p.cert;
    sock_ptr holder(connect_any(p.addresses, plan, &o.step, nullptr, &o.why));
    ssock_t *sock = holder.get();
    o.stopped = exchange_outcome::stop::connect;
    if (!sock)
        return;
    o.stopped = exchange_outcome::stop::budget_connected;
    if (!budget_left(run))
        return;
    size_t written = 0;
    o.why = ssock_send(sock, p.request, p.request_len, &written);
    o.stopped = exchange_outcome::stop::send;
    // A short write leaves the appliance with half a request: a failure.
    if (!o.why.ok() || written != p.request_len)
        return;
    o.stopped = exchange_outcome::stop::budget_sent;
    if (!budget_left(run))
        return;
    o.stopped = exchange_outcome::stop::head;
    strtab_t *headers = nullptr;
    o.status = http_read_reply_head(sock, &headers, &o.progress);
    o.headers.reset(headers);
    if (o.status != QN_HTTP_STATUS_OK)
        return;
    o.feed = xml_parse_bounded(sock, p.ctx, o.progress.framing.length, p.max_reply);
}

}  // namespace

int xml_run_thread(jv_xmlrun_arg_t arg)
{
    host_run run{};
    int rc = -1;
    if (!host_prepare(arg, &run, &rc))
        return rc;
    exchange_outcome o;
    exchange_blocking(run, o);
    return host_judge(&run, o);
}

namespace {

struct host_call {
    host_run run;
    struct worker_state *w;
    host_call *next_free;
};

// A worker's engine, the hosts it has in flight and the records for them:
// one block made once for the most it has in flight at a time, so that a
// host's start takes no allocation of its own (spare, null when that block
// could not be had, makes each host's record on its own).
struct worker_state {
    qn_multi_t *m;
    size_t in_flight;
    host_call *slots;
    size_t n_slots;
    host_call *spare;
};

host_call *call_take(worker_state *w)
{
    host_call *h = w->spare;
    if (h)
        w->spare = h->next_free;
    else
        h = static_cast<host_call *>(mempool_alloc(pool(), sizeof(host_call)));
    if (h)
        new (h) host_call{};
    return h;
}

void call_give_back(worker_state *w, host_call *h)
{
    h->~host_call();
    if (h >= w->slots && h < w->slots + w->n_slots) {
        new (h) host_call{};
        h->next_free = w->spare;
        w->spare = h;
    } else {
        mempool_free(pool(), h);
    }
}

void host_done(void *user, exchange_outcome &o)
{
    auto *h = static_cast<host_call *>(user);
    host_judge(&h->run, o);
    __atomic_store_n(&h->run.job->xa_done, 1, __ATOMIC_RELEASE);
    --h->w->in_flight;
    call_give_back(h->w, h);
}

// Starts a claimed job on the worker's engine, or ends it at once when it
// stops before anything goes out.
void host_start(worker_state *w, jv_xmlrun_arg *job)
{
    host_call *h = call_take(w);
    if (!h) {
        if (job->xa_result)
            jv_fail(job->xa_result, JV_API_ERROR, QN_KIND_NO_MEMORY);
        __atomic_store_n(&job->xa_done, 1, __ATOMIC_RELEASE);
        return;
    }
    h->w = w;
    int rc;
    bool started = host_prepare(job, &h->run, &rc);
    if (started && !multi_add_exchange(w->m, h->run.plan, host_done, h)) {
        jv_tls_done(&h->run.cert);
        jv_fail(job->xa_result, JV_API_ERROR, QN_KIND_NO_MEMORY);
        started = false;
    }
    if (started) {
        ++w->in_flight;
        return;
    }
    __atomic_store_n(&job->xa_done, 1, __ATOMIC_RELEASE);
    call_give_back(w, h);
}

constexpr size_t kStartBatch = 16;

// Runs the job it was started for and, on one engine, further unclaimed
// ones, at most share at a time, until none is left. Without an engine the
// jobs run one after the other.
void *worker_main(void *arg)
{
    auto *job = static_cast<jv_xmlrun_arg *>(arg);
    run_queue *q = job->xa_queue;
    worker_state w{qn_multi_new(), 0, nullptr, 0, nullptr};
    if (w.m) {
        w.slots = static_cast<host_call *>(mempool_alloc(pool(), q->share * sizeof(host_call)));
        w.n_slots = w.slots ? q->share : 0;
        for (size_t i = w.n_slots; i-- > 0;) {
            new (&w.slots[i]) host_call{};
            w.slots[i].next_free = w.spare;
            w.spare = &w.slots[i];
        }
    }
    if (!w.m) {
        for (size_t i = 0;;) {
            xml_run_thread(job);
            __atomic_store_n(&job->xa_done, 1, __ATOMIC_RELEASE);
            if ((i = __atomic_fetch_add(&q->next, 1, __ATOMIC_ACQ_REL)) >= q->n)
                break;
            job = q->jobs[i];
        }
        queue_release(q);
        return nullptr;
    }
    host_start(&w, job);
    bool more = true;
    for (;;) {
        // Hosts start a few at a time, with a round of the engine after
        // each few, so that the first requests go out while later hosts
        // still connect.
        for (size_t now = 0; more && w.in_flight < q->share && now < kStartBatch; ++now) {
            const size_t i = __atomic_fetch_add(&q->next, 1, __ATOMIC_ACQ_REL);
            if (i >= q->n) {
                more = false;
                break;
            }
            host_start(&w, q->jobs[i]);
        }
        if (w.in_flight == 0 && !more)
            break;
        if (w.in_flight > 0)
            qn_multi_run(w.m, more && w.in_flight < q->share ? 0 : 100);
    }
    qn_multi_free(w.m);
    mempool_free(pool(), w.slots);
    queue_release(q);
    return nullptr;
}

// The processors this process may run on.
size_t processors()
{
    cpu_set_t set;
    if (sched_getaffinity(0, sizeof set, &set) == 0 && CPU_COUNT(&set) > 0)
        return size_t(CPU_COUNT(&set));
    const long n = sysconf(_SC_NPROCESSORS_ONLN);
    return n > 0 ? size_t(n) : 1;
}

}  // namespace

xml_ctx **xml_run_multi(ptrarray_t *hosts, const char *xml, int timeout)
{
    if (!hosts) {
        errno = EINVAL;
        return nullptr;
    }
    const size_t n = ptrarray_size(hosts);
    const size_t slots = n ? n : 1;
    // The module's deadline bounds every host from the start of the run.
    const int64_t deadline = jv_run_deadline();
    auto **out = static_cast<xml_ctx **>(calloc(slots, sizeof(xml_ctx *)));
    auto *q = static_cast<run_queue *>(mempool_zalloc(pool(), sizeof(run_queue)));
    auto **jobs = static_cast<jv_xmlrun_arg **>(mempool_zalloc(pool(), slots * sizeof(void *)));
    auto **threads = static_cast<thread_t **>(mempool_zalloc(pool(), slots * sizeof(void *)));
    bool ok = out && q && jobs && threads;
    // Every job is made before any worker starts, so a shortage needs no
    // running worker to be stopped.
    for (size_t i = 0; ok && i < n; ++i)
        ok = (jobs[i] = job_new(static_cast<const strtab_t *>(ptrarray_get(hosts, i)), xml, timeout,
                                deadline)) != nullptr;
    if (!ok) {
        for (size_t i = 0; jobs && i < n; ++i)
            job_free(jobs[i]);
        free(out);
        mempool_free(pool(), q);
        mempool_free(pool(), jobs);
        mempool_free(pool(), threads);
        log_no_memory("xml_run_multi");
        return nullptr;
    }
    // Every host holds a descriptor at once: the table grows for them all
    // before any worker opens one.
    fd_room(n);
    // At most one worker per processor, each with an engine that drives its
    // share of the hosts at once.
    const size_t cpus = processors();
    const size_t workers = n < cpus ? (n ? n : 1) : cpus;
    *q = run_queue{jobs, n, 0, 1, (n + workers - 1) / workers};
    for (size_t i = 0; i < n; ++i)
        jobs[i]->xa_queue = q;

    // A new worker for each job still unclaimed; one that comes free takes
    // the next job itself. A job whose worker cannot be started fails with
    // the reason; the workers there are take the jobs after it.
    size_t started = 0;
    size_t unstarted = n;  // the job whose worker could not be started
    int thread_err = 0;
    for (size_t i;
         started < workers && (i = __atomic_fetch_add(&q->next, 1, __ATOMIC_ACQ_REL)) < n;) {
        __atomic_add_fetch(&q->refs, 1, __ATOMIC_ACQ_REL);
        threads[started] = thread_start(worker_main, jobs[i], &thread_err);
        if (!threads[started]) {
            unstarted = i;
            __atomic_sub_fetch(&q->refs, 1, __ATOMIC_ACQ_REL);
            log_message(LOG_PRIO_ERR, "xml_run_multi: no worker thread: %s",
                        std::strerror(thread_err));
            break;
        }
        ++started;
    }
    for (size_t k = 0; k < started; ++k)
        if (jv_thread_join(threads[k], 0, nullptr) != THREAD_SUCCESS)
            thread_detach(threads[k]);
    // Jobs unclaimed now are never run: a worker that could not be awaited
    // claims no more.
    size_t claimed = __atomic_exchange_n(&q->next, n, __ATOMIC_ACQ_REL);
    if (claimed > n)
        claimed = n;

    for (size_t i = 0; i < n; ++i) {
        jv_xmlrun_arg *job = jobs[i];
        // No worker touches a job that never ran: its context is the caller's.
        const bool never_run = i >= claimed || i == unstarted;
        if (never_run || __atomic_load_n(&job->xa_done, __ATOMIC_ACQUIRE)) {
            out[i] = job->xa_result;
            job->xa_result = nullptr;
            // A host never run for want of a thread or of a worker to await
            // ran out of what a run needs.
            if (never_run && out[i] && thread_err != 0) {
                jv_fail_detail(out[i], JV_API_TRANSPORT_ERROR, "no worker thread: %s",
                               std::strerror(thread_err));
                out[i]->run_kind = QN_KIND_NO_MEMORY;
            } else if (never_run && out[i]) {
                jv_fail(out[i], JV_API_ERROR, QN_KIND_NO_MEMORY);
            }
        } else {
            // The worker may still write its own context; the caller gets a
            // fresh one (or none when even that cannot be made).
            out[i] = xml_create();
            if (out[i])
                jv_fail(out[i], JV_API_ERROR, QN_KIND_NO_MEMORY);
        }
    }
    queue_release(q);
    mempool_free(pool(), threads);
    return out;
}
