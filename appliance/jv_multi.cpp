// Multi-host runs: one worker thread per appliance, each with its own
// connection, time budget and reply context; the caller waits for all.
//
// Each worker gets a job record holding its own copies of the host
// description, the credentials and the command body. The record is shared
// by the runner and the worker through a reference count, so a worker that
// the runner could not await keeps everything it uses alive until it ends
// and then releases it itself; the caller's memory is never read after the
// run returns.
#include <arpa/inet.h>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <netinet/in.h>

#include "appliance/jv_internal.h"
#include "http/owned_auth.h"
#include "platform/ssock_connect.h"
#include "platform/support.h"

int (*jv_thread_join)(thread_t *, long, void **) = thread_join;

using namespace quilan::detail;

namespace {

long live_jobs = 0;

mempool_t *pool() { return mempool_default(); }

void job_release(jv_xmlrun_arg *job)
{
    if (!job || __atomic_sub_fetch(&job->xa_refs, 1, __ATOMIC_ACQ_REL) != 0)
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
    bool ok = copy_text(t, item, "host") && copy_text(t, item, "port") &&
              copy_text(t, item, "transport");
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

jv_xmlrun_arg *job_new(const strtab_t *item, const char *xml, int timeout)
{
    auto *job = static_cast<jv_xmlrun_arg *>(mempool_zalloc(pool(), sizeof(jv_xmlrun_arg)));
    if (!job)
        return nullptr;
    __atomic_add_fetch(&live_jobs, 1, __ATOMIC_ACQ_REL);
    job->xa_refs = 1;
    job->xa_timeout = timeout;
    job->xa_result = xml_create();
    job->xa_xml = mempool_strdup(pool(), xml ? xml : "");
    bool ok = job->xa_result && job->xa_xml;
    if (ok && item)
        ok = (job->xa_item = host_copy(item, &job->xa_auth)) != nullptr;
    if (!ok) {
        job_release(job);
        return nullptr;
    }
    return job;
}

void *worker_main(void *arg)
{
    auto *job = static_cast<jv_xmlrun_arg *>(arg);
    xml_run_thread(job);
    job_release(job);
    return nullptr;
}

bool budget_left(const jv_xmlrun_arg *arg, time_t start)
{
    return arg->xa_timeout - static_cast<long>(time(nullptr) - start) > 0;
}

// Connects to the host's addresses in turn; TLS connections also verify
// the appliance before the credentials go out.
ssock_t *jv_connect(const address_list &addresses, long transport, int timeout_ms,
                    const char *host, connect_step *step)
{
    cert_auth_info cert;
    jv_tls_checks(&cert, host);
    connect_plan plan;
    plan.type = jv_api_transport_map[transport];
    plan.timeout_ms = timeout_ms;
    plan.cert = transport == JV_API_TRANSPORT_HTTPS ? &cert : nullptr;
    ssock_t *sock = connect_any(addresses, plan, step);
    mempool_free(pool(), cert.err_info);
    return sock;
}

}  // namespace

long jv_live_jobs(void)
{
    return __atomic_load_n(&live_jobs, __ATOMIC_ACQUIRE);
}

int xml_run_thread(jv_xmlrun_arg_t arg)
{
    const time_t start = time(nullptr);
    if (!arg || !arg->xa_result) {
        log_message(LOG_PRIO_ERR, "Invalid argument");
        return -1;
    }
    xml_ctx *ctx = arg->xa_result;
    ctx->api_error = JV_API_ERROR;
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
        ctx->api_error = JV_API_TRANSPORT_ERROR;
        return -1;
    }

    // Budgets beyond what a millisecond time-out can hold are capped.
    const int timeout_ms = arg->xa_timeout <= 0          ? 0
                           : arg->xa_timeout > INT_MAX / 1000 ? INT_MAX / 1000 * 1000
                                                               : arg->xa_timeout * 1000;
    auto fail = [ctx](jv_api_error_t why) {
        ctx->api_error = why;
        return -1;
    };
    connect_step step;
    sock_ptr holder(jv_connect(addresses, transport, timeout_ms, host, &step));
    ssock_t *sock = holder.get();
    if (!sock) {
        if (step != connect_step::create)
            return fail(JV_API_TRANSPORT_ERROR);
        log_no_memory("ssock objects");
        return -1;
    }
    if (!budget_left(arg, start))
        return fail(JV_API_TIMEOUT_ERROR);
    if (post(sock, auth, arg->xa_xml) == -1)
        return fail(JV_API_TRANSPORT_ERROR);
    if (!budget_left(arg, start))
        return fail(JV_API_TIMEOUT_ERROR);

    strtab_t *headers = nullptr;
    switch (http_strip_headers(sock, &headers)) {
    case QN_HTTP_STATUS_OK: {
        ctx->api_error = JV_API_SUCCESS;
        const long len = headers ? strtab_get_num_default(headers, "Content-Length", -1) : -1;
        (void)xml_parse(sock, ctx, static_cast<int>(len));
        jv_check_reply_complete(ctx);
        break;
    }
    case QN_HTTP_STATUS_UNAUTHORIZED:
        ctx->api_error = JV_API_AUTH_ERROR;
        break;
    case QN_HTTP_STATUS_NOT_FOUND:
    case QN_HTTP_ERR_SEND:
        ctx->api_error = JV_API_VERSION_ERROR;
        break;
    default:
        ctx->api_error = JV_API_TRANSPORT_ERROR;
        break;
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
    auto **out = static_cast<xml_ctx **>(calloc(slots, sizeof(xml_ctx *)));
    auto **jobs = static_cast<jv_xmlrun_arg **>(mempool_zalloc(pool(), slots * sizeof(void *)));
    auto **threads = static_cast<thread_t **>(mempool_zalloc(pool(), slots * sizeof(void *)));
    bool ok = out && jobs && threads;
    // Every job is made before any worker starts, so a shortage needs no
    // running worker to be stopped.
    for (size_t i = 0; ok && i < n; ++i)
        ok = (jobs[i] = job_new(static_cast<const strtab_t *>(ptrarray_get(hosts, i)), xml,
                                timeout)) != nullptr;
    if (!ok) {
        for (size_t i = 0; jobs && i < n; ++i)
            job_release(jobs[i]);
        free(out);
        mempool_free(pool(), jobs);
        mempool_free(pool(), threads);
        log_no_memory("xml_run_multi");
        return nullptr;
    }

    for (size_t i = 0; i < n; ++i) {
        __atomic_add_fetch(&jobs[i]->xa_refs, 1, __ATOMIC_ACQ_REL);
        threads[i] = thread_create(worker_main, jobs[i]);
        if (!threads[i]) {
            __atomic_sub_fetch(&jobs[i]->xa_refs, 1, __ATOMIC_ACQ_REL);
            jobs[i]->xa_result->api_error = JV_API_ERROR;
        }
    }

    for (size_t i = 0; i < n; ++i) {
        jv_xmlrun_arg *job = jobs[i];
        bool finished = true;
        if (threads[i] && jv_thread_join(threads[i], 0, nullptr) != THREAD_SUCCESS) {
            thread_detach(threads[i]);
            finished = false;
        }
        if (finished) {
            out[i] = job->xa_result;
            job->xa_result = nullptr;
        } else {
            // The worker may still write its own context; the caller gets a
            // fresh one (or none when even that cannot be made).
            out[i] = xml_create();
            if (out[i])
                out[i]->api_error = JV_API_ERROR;
        }
        job_release(job);
    }

    mempool_free(pool(), jobs);
    mempool_free(pool(), threads);
    return out;
}
