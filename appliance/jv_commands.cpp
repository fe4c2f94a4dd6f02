// The appliance admin commands: configuration keys, files, software
// images, reboot and configuration apply/initialise/clone.
#include <cstring>

#include "appliance/jv_command_run.h"

using namespace quilan::detail;

namespace {

// Which error text a command writes.
enum class error_text {
    none,          // never
    reply,         // after a failed reply only (set_error_msg)
    run_and_reply  // also the message of a failed run's code
};

using take_fn = jv_api_error_t (*)(xml_ctx *, xml_results *, void *);

// The common procedure of a single-host command; the kind of its outcome
// becomes the thread's last.
jv_api_error_t run_single(const char *host, int port, const AuthInfo *auth,
                          const command_body &body, error_text policy, char **errors,
                          take_fn take = nullptr, void *take_arg = nullptr)
{
    jv_api_error_t rc = JV_API_ERROR;
    ctx_ptr ctx;
    xml_results *rec = nullptr;
    if (body.text) {
        ctx.reset(xml_run(host, port, auth, body.text.get()));
        rc = judge(ctx.get(), &rec);
    }
    if (!rec) {
        jv_note_outcome(ctx.get(), body.text ? jv_command_kind(ctx.get(), rec, rc) : body.failure);
        if (policy == error_text::run_and_reply && errors)
            *errors = run_message(ctx.get(), rc);
        return rc;
    }
    if (policy != error_text::none)
        set_error_msg(ctx.get(), rec, errors);
    if (rc == JV_API_SUCCESS && take)
        rc = take(ctx.get(), rec, take_arg);
    jv_note_outcome(ctx.get(), jv_command_kind(ctx.get(), rec, rc));
    return rc;
}

struct show_buffer {
    char *value;
    unsigned int size;
};

jv_api_error_t take_show(xml_ctx *ctx, xml_results *, void *arg)
{
    auto *buf = static_cast<show_buffer *>(arg);
    const char *v = jv_api_find_child(ctx, "value");
    if (!v)
        v = "";
    if (!buf->value || buf->size == 0)
        return JV_API_SUCCESS;
    const size_t n = std::strlen(v);
    const size_t keep = buf->size > n ? n : buf->size - 1;
    std::memcpy(buf->value, v, keep);
    buf->value[keep] = '\0';
    return JV_API_SUCCESS;
}

jv_api_error_t take_value(xml_ctx *ctx, xml_results *, void *arg)
{
    const char *v = jv_api_find_child(ctx, "value");
    if (!v)
        return JV_API_PARSE_ERROR;
    auto **out = static_cast<char **>(arg);
    if (out && !(*out = mempool_strdup(mempool_default(), v)))
        return JV_API_ERROR;
    return JV_API_SUCCESS;
}

jv_api_error_t take_list(xml_ctx *, xml_results *rec, void *arg)
{
    if (!rec->flist)
        return JV_API_PARSE_ERROR;
    auto **list = static_cast<ptrarray_t **>(arg);
    if (list) {
        *list = rec->flist;
        rec->flist = nullptr;
    }
    return JV_API_SUCCESS;
}

}  // namespace

extern "C" {

jv_api_error_t jv_api_show(const char *host, int port, const AuthInfo *auth, const char *key,
                           char *value, unsigned int valuesz, char **errors)
{
    show_buffer buf{value, valuesz};
    return run_single(host, port, auth, body_of("<show><key name='%s'/></show>", key),
                      error_text::reply, errors, take_show, &buf);
}

jv_api_error_t jv_api_show_multi(ptrarray_t *hosts, const char *key, strtab_t **value, int timeout)
{
    if (!value)
        return JV_API_ERROR;
    strtab_t *table = strtab_new();
    *value = table;
    if (!table || !hosts)
        return JV_API_ERROR;
    command_body body = body_of("<show><key name='%s'/></show>", key);
    if (!body.text)
        return JV_API_ERROR;
    xml_ctx **ctxs = xml_run_multi(hosts, body.text.get(), timeout);
    if (!ctxs)
        return JV_API_ERROR;
    for (size_t i = 0, n = ptrarray_size(hosts); i < n; ++i) {
        ctx_ptr ctx(ctxs[i]);
        xml_results *rec;
        if (!ctx || ctx->api_error != JV_API_SUCCESS)
            continue;
        if (judge(ctx.get(), &rec) != JV_API_SUCCESS)
            continue;
        const char *v = jv_api_find_child(ctx.get(), "value");
        const char *name = strtab_get(static_cast<strtab_t *>(ptrarray_get(hosts, i)), "host");
        if (v && name)
            strtab_add(table, name, v);
    }
    free(ctxs);
    return JV_API_SUCCESS;
}

jv_api_error_t jv_api_show_multi_outcomes(ptrarray_t *hosts, const char *key, ptrarray_t **outcomes,
                                          int timeout)
{
    if (!outcomes)
        return JV_API_ERROR;
    *outcomes = nullptr;
    if (!hosts)
        return JV_API_ERROR;
    ptrarray_ptr out(ptrarray_new(delete_table));
    command_body body = body_of("<show><key name='%s'/></show>", key);
    xml_ctx **ctxs = out && body.text ? xml_run_multi(hosts, body.text.get(), timeout) : nullptr;
    if (!ctxs)
        return JV_API_ERROR;
    bool ok = true;
    for (size_t i = 0, n = ptrarray_size(hosts); i < n; ++i) {
        ctx_ptr ctx(ctxs[i]);
        if (!ok)
            continue;  // release the remaining contexts
        const auto *item = static_cast<const strtab_t *>(ptrarray_get(hosts, i));
        xml_results *rec = nullptr;
        const jv_api_error_t rc = judge(ctx.get(), &rec);
        const char *value = rc == JV_API_SUCCESS ? jv_api_find_child(ctx.get(), "value") : nullptr;
        // A failed record says why in its own words; a failed run by its code.
        char *why = nullptr;
        if (rec && rc != JV_API_SUCCESS)
            set_error_msg(ctx.get(), rec, &why);
        else if (rc != JV_API_SUCCESS)
            why = run_message(ctx.get(), rc);
        pool_text reason(why);
        strtab_ptr entry(strtab_new());
        const char *host = strtab_get(item, "host");
        ok = entry && (!host || strtab_add(entry.get(), "host", host) == 0) &&
             strtab_add_num(entry.get(), "port", strtab_get_num(item, "port")) == 0 &&
             strtab_add_num(entry.get(), "kind", jv_command_kind(ctx.get(), rec, rc)) == 0 &&
             (rc == JV_API_SUCCESS
                  ? strtab_add(entry.get(), "value", value ? value : "") == 0
                  : reason && strtab_add(entry.get(), "reason", reason.get()) == 0) &&
             ptrarray_append(out.get(), entry.get()) == 0;
        if (ok)
            (void)entry.release();
    }
    free(ctxs);
    if (!ok) {
        log_no_memory("jv_api_show_multi_outcomes");
        return JV_API_ERROR;
    }
    *outcomes = out.release();
    return JV_API_SUCCESS;
}

jv_api_error_t jv_api_set(const char *host, int port, const AuthInfo *auth, const char *key,
                          const char *value, char **errors)
{
    return run_single(host, port, auth, body_of("<set><key name='%s'>%s</key></set>", key, value),
                      error_text::reply, errors);
}

jv_api_error_t jv_api_set_with_timeout(const char *host, int port, const AuthInfo *auth,
                                       const char *key, const char *value, int timeout)
{
    return run_with_timeout(host, port, auth,
                            body_of("<set><key name='%s'>%s</key></set>", key, value), timeout,
                            nullptr, nullptr);
}

jv_api_error_t jv_api_clear(const char *host, int port, const AuthInfo *auth, const char *key)
{
    return run_single(host, port, auth, body_of("<clear><key name='%s'/></clear>", key),
                      error_text::none, nullptr);
}

jv_api_error_t jv_api_copy_file(const char *host, int port, const AuthInfo *auth, const char *src,
                                const char *dst, char **errors)
{
    return run_single(host, port, auth, body_of("<file_copy src='%s' dst='%s'/>", src, dst),
                      error_text::reply, errors);
}

jv_api_error_t jv_api_rename_file(const char *host, int port, const AuthInfo *auth, const char *src,
                                  const char *dst)
{
    return run_single(host, port, auth, body_of("<file_rename src='%s' dst='%s'/>", src, dst),
                      error_text::none, nullptr);
}

jv_api_error_t jv_api_remove_file(const char *host, int port, const AuthInfo *auth, const char *src)
{
    return run_single(host, port, auth, body_of("<file_remove src='%s'/>", src), error_text::none,
                      nullptr);
}

jv_api_error_t jv_api_read_file(const char *host, int port, const AuthInfo *auth, const char *file,
                                char **out)
{
    return run_single(host, port, auth, body_of("<file_read src='%s' />", file), error_text::none,
                      nullptr, take_value, out);
}

jv_api_error_t jv_api_read_file_with_timeout(const char *host, int port, const AuthInfo *auth,
                                             const char *file, int timeout, char **out)
{
    return run_with_timeout(host, port, auth, body_of("<file_read src='%s' />", file), timeout,
                            take_value, out);
}

jv_api_error_t jv_api_download(const char *host, int port, const AuthInfo *auth, const char *url,
                               char **errors)
{
    return run_single(host, port, auth,
                      body_of("<download type='VIRNO'><url src='%s'/></download>", url),
                      error_text::run_and_reply, errors);
}

jv_api_error_t jv_api_commit(const char *host, int port, const AuthInfo *auth, const char *file,
                             char **errors)
{
    return run_single(host, port, auth,
                      body_of("<commit type='VIRNO'><file name='%s'/></commit>", file),
                      error_text::run_and_reply, errors);
}

jv_api_error_t jv_api_list(const char *host, int port, const AuthInfo *auth, ptrarray_t **list)
{
    return run_single(host, port, auth, copy_body("<list type='VIRNO'/>"), error_text::none,
                      nullptr, take_list, list);
}

jv_api_error_t jv_api_remove(const char *host, int port, const AuthInfo *auth, const char *file,
                             char **errors)
{
    return run_single(host, port, auth,
                      body_of("<remove type='VIRNO'><file name='%s'/></remove>", file),
                      error_text::run_and_reply, errors);
}

jv_api_error_t jv_api_reboot(const char *host, int port, const AuthInfo *auth, char **errors)
{
    return run_single(host, port, auth, copy_body("<reboot/>"), error_text::run_and_reply, errors);
}

jv_api_error_t jv_api_configure(const char *host, int port, const AuthInfo *auth,
                                const char *config_data, char **errors)
{
    return run_single(host, port, auth, copy_body(config_data), error_text::run_and_reply, errors);
}

jv_api_error_t jv_api_config_initialize(const char *host, int port, const AuthInfo *auth,
                                        const char *option, char **errors)
{
    return run_single(host, port, auth, body_of("<initialize type='config' option='%s'/>", option),
                      error_text::reply, errors);
}

jv_api_error_t jv_api_config_clone(const char *host, int port, const AuthInfo *auth, char **out)
{
    ctx_ptr ctx(xml_run(host, port, auth, "<clone/>"));
    xml_results *rec;
    jv_api_error_t rc = judge(ctx.get(), &rec);
    if (rc == JV_API_SUCCESS)
        rc = take_value(ctx.get(), rec, out);
    jv_note_outcome(ctx.get(), jv_command_kind(ctx.get(), rec, rc));
    if (!rec) {
        if (out)
            *out = run_message(ctx.get(), rc);
        return rc;
    }
    if (rec->status != 0) {
        set_error_msg(ctx.get(), rec, out);
        return rc;
    }
    if (rc == JV_API_PARSE_ERROR)
        give_text(out, jv_api_error_msg(JV_API_PARSE_ERROR));
    return rc;
}

}  // extern "C"
