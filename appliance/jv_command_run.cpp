// Shared steps of the appliance commands and statistics queries.
#include "appliance/jv_command_run.h"

namespace quilan::detail {
namespace {

command_body made(char *text)
{
    command_body body;
    body.text.reset(text);
    if (!text)
        body.failure = QN_KIND_NO_MEMORY;
    return body;
}

command_body refused()
{
    command_body body;
    body.failure = QN_KIND_INVALID;
    return body;
}

}  // namespace

command_body body_of(const char *fmt, const char *a)
{
    if (!a)
        return refused();
    malloc_text ea(jv_escape(a));
    return made(ea ? strbuf_sprintf(fmt, ea.get()) : nullptr);
}

command_body body_of(const char *fmt, const char *a, const char *b)
{
    if (!a || !b)
        return refused();
    malloc_text ea(jv_escape(a)), eb(jv_escape(b));
    return made(ea && eb ? strbuf_sprintf(fmt, ea.get(), eb.get()) : nullptr);
}

command_body copy_body(const char *text)
{
    return text ? made(mempool_strdup(mempool_default(), text)) : refused();
}

jv_api_error_t judge(xml_ctx *ctx, xml_results **rec)
{
    *rec = nullptr;
    if (!ctx)
        return JV_API_ERROR;
    if (ctx->api_error != JV_API_SUCCESS)
        return ctx->api_error;
    *rec = static_cast<xml_results *>(ptrarray_get(ctx->results, 0));
    if (!*rec)
        return JV_API_PARSE_ERROR;
    return (*rec)->status;
}

void give_text(char **out, const char *text)
{
    if (out)
        *out = mempool_strdup(mempool_default(), text);
}

char *run_message(const xml_ctx *ctx, jv_api_error_t rc)
{
    const char *detail = rc == JV_API_TRANSPORT_ERROR ? jv_failure_detail(ctx) : nullptr;
    if (!detail)
        return mempool_strdup(mempool_default(), jv_api_error_msg(rc));
    return strbuf_sprintf("%s: %s", jv_api_error_msg(rc), detail);
}

void delete_table(void *t) { strtab_delete(static_cast<strtab_t *>(t)); }
void delete_array(void *a) { ptrarray_delete(static_cast<ptrarray_t *>(a)); }

ptrarray_t *single_host(const char *host, int port, const AuthInfo *auth)
{
    ptrarray_t *hosts = ptrarray_new(delete_table);
    strtab_t *item = strtab_new();
    bool ok = hosts && item && host && strtab_add(item, "host", host) == 0 &&
              strtab_add_num(item, "port", port) == 0 &&
              (!auth || strtab_add_ptr(item, "auth", const_cast<AuthInfo *>(auth)) == 0) &&
              strtab_add_num(item, "transport", jv_api.transport) == 0 &&
              ptrarray_append(hosts, item) == 0;
    if (!ok) {
        strtab_delete(item);
        ptrarray_delete(hosts);
        return nullptr;
    }
    return hosts;
}

jv_api_error_t run_with_timeout(const char *host, int port, const AuthInfo *auth,
                                const command_body &body, int timeout,
                                jv_api_error_t (*take)(xml_ctx *, xml_results *, void *),
                                void *take_arg)
{
    if (!body.text) {
        jv_note_kind(body.failure);
        return JV_API_ERROR;
    }
    // The one host's description fails for a null host or want of memory.
    ptrarray_ptr hosts(single_host(host, port, auth));
    xml_ctx **ctxs = hosts ? xml_run_multi(hosts.get(), body.text.get(), timeout) : nullptr;
    if (!ctxs) {
        jv_note_kind(host ? QN_KIND_NO_MEMORY : QN_KIND_INVALID);
        return JV_API_ERROR;
    }
    ctx_ptr ctx(ctxs[0]);
    free(ctxs);
    jv_note_detail(ctx.get());
    xml_results *rec;
    jv_api_error_t rc = judge(ctx.get(), &rec);
    if (rc == JV_API_SUCCESS && take)
        rc = take(ctx.get(), rec, take_arg);
    jv_note_outcome(ctx.get(), jv_command_kind(ctx.get(), rec, rc));
    return rc;
}

}  // namespace quilan::detail
