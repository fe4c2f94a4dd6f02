// Multi-host runs: every appliance with its own connection, time budget
// and reply context, on worker threads; the caller waits for all.
//
// Each host gets a job record holding its own copies of the host
// description, the credentials and the command body. The runner starts a
// worker whenever a job is still unclaimed, and a worker that is done with
// its job claims the next unclaimed one: hosts that answer at once need few
// threads, and hosts that wait on the network get one each, so none waits
// behind another. The jobs live in a queue record shared by the runner and
// the workers through a reference count, so a worker that the runner could
// not await keeps everything it uses alive until it ends and then releases
// it itself; the caller's memory is never read after the run returns.
#include <arpa/inet.h>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <netinet/in.h>

#include "appliance/jv_internal.h"
#include "elem/kind_of.h"
#include "http/owned_auth.h"
#include "http/request_progress.h"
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
    size_t next;  // atomic: the next job to claim (may pass n)
    int refs;     // atomic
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

// Runs the job it was started for, then unclaimed ones until none is left.
void *worker_main(void *arg)
{
    auto *job = static_cast<jv_xmlrun_arg *>(arg);
    run_queue *q = job->xa_queue;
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

bool budget_left(const jv_xmlrun_arg *arg, time_t start)
{
    return arg->xa_timeout - static_cast<long>(time(nullptr) - start) > 0;
}

// Connects to the host's addresses in turn, the connection ending by the
// run's deadline; TLS connections also verify the appliance before the
// credentials go out. *why says why it failed.
ssock_t *jv_connect(const address_list &addresses, long transport, int timeout_ms, int64_t deadline,
                    const char *host, connect_step *step, io_result *why)
{
    cert_auth_info cert;
    jv_tls_checks(&cert, host);
    connect_plan plan;
    plan.type = jv_api_transport_map[transport];
    plan.timeout_ms = timeout_ms;
    plan.deadline_us = deadline;
    plan.cert = transport == JV_API_TRANSPORT_HTTPS ? &cert : nullptr;
    ssock_t *sock = connect_any(addresses, plan, step, nullptr, why);
    jv_tls_done(&cert);
    return sock;
}

}  // namespace

long jv_live_jobs(void) { return __atomic_load_n(&live_jobs, __ATOMIC_ACQUIRE); }

int xml_run_thread(jv_xmlrun_arg_t arg)
{
    const time_t start = time(nullptr);
    if (!arg || !arg->xa_result) {
        log_message(LOG_PRIO_ERR, "Invalid argument");
        return -1;
    }
    xml_ctx *ctx = arg->xa_result;
    jv_fail(ctx, JV_API_ERROR, QN_KIND_INVALID);
    if (!arg->xa_item) {
        log_message(LOG_PRIO_ERR, "Invalid argument");
        return -1;
    }
    const char *host = strtab_get(arg->xa_item, "host");
    const long port = strtab_get_num(arg->xa_item, "port");
    const auto *auth = static_cast<const AuthInfo *>(strtab_get_ptr(arg->xa_item, "auth"));
    const long transport = strtab_get_num_default(arg->xa_item, "transport", JV_API_TRANSPORT_HTTP);
    // An unknown transport is refused rather than guessed.
    if (transport != JV_API_TRANSPORT_HTTP && transport != JV_API_TRANSPORT_HTTPS)
        return -1;

    address_list addresses;
    if (resolve_host(host, static_cast<uint16_t>(port), &addresses) != 0) {
        jv_fail(ctx, JV_API_TRANSPORT_ERROR, QN_KIND_RESOLVE);
        return -1;
    }

    // Budgets beyond what a millisecond time-out can hold are capped.
    const int timeout_ms = arg->xa_timeout <= 0               ? 0
                           : arg->xa_timeout > INT_MAX / 1000 ? INT_MAX / 1000 * 1000
                                                              : arg->xa_timeout * 1000;
    const int64_t deadline = arg->xa_deadline;
    // Past the run's deadline every wait fails: that is then why.
    auto fail = [ctx, deadline](jv_api_error_t code, qn_kind_t kind) {
        if (jv_deadline_passed(deadline))
            jv_fail(ctx, JV_API_TIMEOUT_ERROR, QN_KIND_TIMED_OUT);
        else
            jv_fail(ctx, code, kind);
        return -1;
    };
    connect_step step;
    io_result why;
    sock_ptr holder(jv_connect(addresses, transport, timeout_ms, deadline, host, &step, &why));
    ssock_t *sock = holder.get();
    if (!sock) {
        if (step != connect_step::create)
            return fail(JV_API_TRANSPORT_ERROR, kind_of(why.status));
        jv_fail_no_socket(ctx, host, why.err != 0 ? why.err : EIO);
        return -1;
    }
    if (!budget_left(arg, start))
        return fail(JV_API_TIMEOUT_ERROR, QN_KIND_TIMED_OUT);
    if (post_request(sock, auth, arg->xa_xml, &why) == -1)
        return fail(JV_API_TRANSPORT_ERROR, kind_of(why.status));
    if (!budget_left(arg, start))
        return fail(JV_API_TIMEOUT_ERROR, QN_KIND_TIMED_OUT);

    strtab_t *headers = nullptr;
    request_progress head;
    const int status = http_read_reply_head(sock, &headers, &head);
    // A whole head with a status that is no answer is a bad reply.
    const qn_kind_t head_kind = head.why.ok() ? QN_KIND_BAD_REPLY : kind_of(head.why.status);
    switch (status) {
        case QN_HTTP_STATUS_OK: {
            ctx->api_error = JV_API_SUCCESS;
            const long len = head.framing.length;
            const long max_reply = arg->xa_max_reply;
            jv_judge_feed(ctx, xml_parse_bounded(sock, ctx, len, max_reply), deadline, max_reply);
            break;
        }
        case QN_HTTP_STATUS_UNAUTHORIZED: jv_fail(ctx, JV_API_AUTH_ERROR, QN_KIND_AUTH); break;
        case QN_HTTP_STATUS_NOT_FOUND:
        case QN_HTTP_ERR_SEND:
            // A reply head that did not come by the run's deadline timed out.
            if (status == QN_HTTP_ERR_SEND && jv_deadline_passed(deadline))
                jv_fail(ctx, JV_API_TIMEOUT_ERROR, QN_KIND_TIMED_OUT);
            else
                jv_fail(ctx, JV_API_VERSION_ERROR, head_kind);
            break;
        case QN_HTTP_STATUS_PROXY_AUTH_REQUIRED:
            jv_fail(ctx, JV_API_TRANSPORT_ERROR, QN_KIND_AUTH);
            break;
        default: jv_fail(ctx, JV_API_TRANSPORT_ERROR, head_kind); break;
    }
    strtab_delete(headers);
    return 0;
}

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
    *q = run_queue{jobs, n, 0, 1};
    for (size_t i = 0; i < n; ++i)
        jobs[i]->xa_queue = q;

    // A new worker for each job still unclaimed; one that comes free takes
    // the next job itself. A job whose worker cannot be started fails with
    // the reason; the workers there are take the jobs after it.
    size_t started = 0;
    size_t unstarted = n;  // the job whose worker could not be started
    int thread_err = 0;
    for (size_t i; (i = __atomic_fetch_add(&q->next, 1, __ATOMIC_ACQ_REL)) < n;) {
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
