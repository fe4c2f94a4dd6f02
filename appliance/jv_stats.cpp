// Streaming statistics queries: the general, server and client views, a
// caller-written query to one host or many, and the formatting of their
// result records.
#include <cstring>

#include "appliance/jv_command_run.h"

using namespace quilan::detail;

namespace {

// A request body with escaped pieces; the first failure sticks.
struct body_builder : text_builder {
    // The text goes in as an argument, not as the format, so a percent sign in it stays literal.
    explicit body_builder(const char *first) { add("%s", first); }

    // fmt holds one %s, filled with the escaped text.
    void add_escaped(const char *fmt, const char *value)
    {
        malloc_text e(jv_escape(value));
        // jv_escape also returns null for a null value, so one null name in a list fails the whole
        // body instead of being skipped.
        if (!e) {
            fail();
            return;
        }
        // With the attribute format, the name a&b becomes <attribute name='a&amp;b'/>.
        add(fmt, e.get());
    }
    void add_names(ptrarray_t *names, const char *fmt)
    {
        // A null list adds nothing, and the loop stops at the first failed piece.
        for (size_t i = 0, n = names ? ptrarray_size(names) : 0; ok() && i < n; ++i)
            add_escaped(fmt, static_cast<const char *>(ptrarray_get(names, i)));
    }
};

// Runs a view's body and hands over what take_out picks from the record.
// The kind of the outcome becomes the thread's last.
template <typename Take>
jv_api_error_t run_view(const char *host, int port, const AuthInfo *auth, const body_builder &body,
                        Take take_out)
{
    // The body fails only for want of memory.
    if (!body.get()) {
        jv_note_kind(QN_KIND_NO_MEMORY);
        return JV_API_ERROR;
    }
    ctx_ptr ctx(xml_run(host, port, auth, body.get()));
    xml_results *rec;
    jv_api_error_t rc = judge(ctx.get(), &rec);
    if (rc == JV_API_SUCCESS)
        take_out(rec);
    jv_note_outcome(ctx.get(), jv_command_kind(ctx.get(), rec, rc));
    return rc;
}

// The kind of a formatted statistics reply: passed, or why it could not be
// formatted (a failed record, else memory that ran out).
qn_kind_t formatted_kind(const xml_ctx *ctx, const ptrarray_t *formatted)
{
    if (formatted)
        return QN_KIND_PASSED;
    for (size_t i = 0, n = ptrarray_size(ctx->results); i < n; ++i)
        if (static_cast<const xml_results *>(ptrarray_get(ctx->results, i))->status != 0)
            return QN_KIND_API;
    return QN_KIND_NO_MEMORY;
}

// Frees the records held under "result" before the table, because the lookup needs the table
// intact. The pointer is null for a host that failed.
void delete_entry(void *p)
{
    auto *entry = static_cast<strtab_t *>(p);
    ptrarray_delete(static_cast<ptrarray_t *>(strtab_get_ptr(entry, "result")));
    strtab_delete(entry);
}

}  // namespace

// Moves the records' data out of ctx into a new array with one element per record that has data,
// so ctx can be formatted only once. A null ctx gives an empty array, not null.
ptrarray_t *xml_format_stats_results(xml_ctx *ctx)
{
    ptrarray_ptr out(ptrarray_new(delete_array));
    if (!out) {
        log_no_memory("xml_format_stats_results out");
        return nullptr;
    }
    const size_t n = ctx ? ptrarray_size(ctx->results) : 0;
    for (size_t i = 0; i < n; ++i) {
        auto *rec = static_cast<xml_results *>(ptrarray_get(ctx->results, i));
        // One failed record discards everything: if record 0 passed and record 1 failed, the data
        // already moved from record 0 is freed along with out.
        if (rec->status != 0)
            return nullptr;
        // A non-empty attribute table is wrapped in an array of its own, so each element of out is
        // an array whichever kind of record it came from.
        if (rec->attributes && strtab_size(rec->attributes) > 0) {
            ptrarray_ptr general(ptrarray_new(delete_table));
            if (!general) {
                log_no_memory("xml_format_stats_results general_result");
                return nullptr;
            }
            if (ptrarray_append(general.get(), rec->attributes) != 0)
                return nullptr;
            // Cleared only once general holds the table. Before this the context frees it,
            // afterwards general does, so a failure on either side frees it once.
            rec->attributes = nullptr;
            if (ptrarray_append(out.get(), general.get()) != 0)
                return nullptr;
            (void)general.release();
        } else if (rec->attrs) {
            if (ptrarray_append(out.get(), rec->attrs) != 0)
                return nullptr;
            rec->attrs = nullptr;
        }
    }
    return out.release();
}

extern "C" {

// Runs the general view and gives the caller one attribute table to own. With a null out the table
// stays in the record and goes with the context.
jv_api_error_t jv_api_stats_general(const char *host, int port, const AuthInfo *auth,
                                    ptrarray_t *attributes, strtab_t **out)
{
    body_builder body("<stats name='streaming' type='general'>\n<attributes>\n");
    body.add_names(attributes, "<attribute name='%s'/>\n");
    body.add("</attributes>\n</stats>");
    return run_view(host, port, auth, body, [out](xml_results *rec) {
        if (out) {
            *out = rec->attributes;
            rec->attributes = nullptr;
        }
    });
}

// The opening attributes tag is built in pieces: sort "name" with limit 5 gives <attributes
// sort='name' limit='5'>, while a null sort or a zero limit leaves its part out.
jv_api_error_t jv_api_stats_server(const char *host, int port, const AuthInfo *auth,
                                   ptrarray_t *attributes, const char *sort, int limit,
                                   ptrarray_t **out)
{
    body_builder body("<stats name='streaming' type='server'>\n");
    body.add("<attributes");
    if (sort)
        body.add_escaped(" sort='%s'", sort);
    if (limit != 0)
        body.add(" limit='%d'", limit);
    body.add(">\n");
    body.add_names(attributes, "<attribute name='%s'/>\n");
    body.add("</attributes>\n</stats>");
    return run_view(host, port, auth, body, [out](xml_results *rec) {
        if (out) {
            *out = rec->attrs;
            // Clearing the pointer keeps the context's release from freeing the array the caller
            // now owns.
            rec->attrs = nullptr;
        }
    });
}

jv_api_error_t jv_api_stats_client(const char *host, int port, const AuthInfo *auth,
                                   ptrarray_t *attributes, ptrarray_t *urls, ptrarray_t **out)
{
    body_builder body("<stats name='streaming' type='client'>\n");
    // A null list and an empty one are treated alike: no selection element is sent at all.
    if (urls && ptrarray_size(urls) > 0) {
        body.add("<selection>\n");
        body.add_names(urls, "<select name='%s'/>\n");
        body.add("</selection>\n");
    }
    body.add("<attributes>\n");
    body.add_names(attributes, "<attribute name='%s'/>\n");
    body.add("</attributes>\n</stats>");
    return run_view(host, port, auth, body, [out](xml_results *rec) {
        if (out) {
            *out = rec->attrs;
            rec->attrs = nullptr;
        }
    });
}

jv_api_error_t jv_api_stats_any(const char *host, int port, const AuthInfo *auth,
                                const char *request, ptrarray_t **out)
{
    if (!request) {
        jv_note_kind(QN_KIND_INVALID);
        return JV_API_ERROR;
    }
    ctx_ptr ctx(xml_run(host, port, auth, request));
    if (!ctx || ctx->api_error != JV_API_SUCCESS) {
        jv_note_kind(jv_command_kind(ctx.get(), nullptr, JV_API_ERROR));
        return ctx ? ctx->api_error : JV_API_ERROR;
    }
    // A failed record makes the whole output null, and out says so.
    ptrarray_t *formatted = xml_format_stats_results(ctx.get());
    const jv_api_error_t rc = formatted ? JV_API_SUCCESS : JV_API_ERROR;
    jv_note_outcome(ctx.get(), formatted_kind(ctx.get(), formatted));
    if (out)
        *out = formatted;
    else
        ptrarray_delete(formatted);
    return rc;
}

ptrarray_t *jv_api_stats_any_multi(ptrarray_t *hosts, const char *request, int timeout)
{
    if (!hosts || !request)
        return nullptr;
    ptrarray_ptr out(ptrarray_new(delete_entry));
    if (!out) {
        log_no_memory("jv_api_stats_any_multi out");
        return nullptr;
    }
    xml_ctx **ctxs = xml_run_multi(hosts, request, timeout);
    if (!ctxs)
        return nullptr;
    const size_t n = ptrarray_size(hosts);
    bool ok = true;
    for (size_t i = 0; i < n; ++i) {
        ctx_ptr ctx(ctxs[i]);
        if (!ok)
            continue;  // release the remaining contexts
        strtab_ptr entry(strtab_new());
        ok = entry != nullptr;
        const char *hostname =
            strtab_get(static_cast<strtab_t *>(ptrarray_get(hosts, i)), "hostname");
        if (ok && hostname)
            ok = strtab_add(entry.get(), "host", hostname) == 0;
        const jv_api_error_t rc = ctx ? ctx->api_error : JV_API_ERROR;
        ptrarray_ptr formatted;
        pool_text failed;
        const char *status;
        qn_kind_t kind;
        if (rc != JV_API_SUCCESS) {
            failed.reset(run_message(ctx.get(), rc));
            status = failed.get();
            ok = ok && status;
            kind = jv_command_kind(ctx.get(), nullptr, rc);
        } else {
            formatted.reset(xml_format_stats_results(ctx.get()));
            status = formatted ? "OK" : "streaming stats failed";
            kind = formatted_kind(ctx.get(), formatted.get());
        }
        ok = ok && strtab_add(entry.get(), "status", status) == 0 &&
             strtab_add_num(entry.get(), "kind", kind) == 0 &&
             strtab_add_ptr(entry.get(), "result", formatted.get()) == 0 &&
             ptrarray_append(out.get(), entry.get()) == 0;
        if (ok) {
            // The entry now belongs to out, the formatted records to it.
            (void)entry.release();
            (void)formatted.release();
        }
    }
    free(ctxs);
    if (!ok) {
        log_no_memory("jv_api_stats_any_multi entry");
        return nullptr;
    }
    return out.release();
}

}  // extern "C"
