// Reply-parser context and result records: creation and release.
#include <cerrno>

#include "platform/support.h"
#include "reply/reply_internal.h"

namespace {

mempool_t *pool() { return mempool_default(); }

}  // namespace

extern "C" {

void attrs_free(void *table) { strtab_delete(static_cast<strtab_t *>(table)); }

void flist_free(void *text) { mempool_free(pool(), text); }

xml_results *create_results(void)
{
    auto *rec = static_cast<xml_results *>(mempool_zalloc(pool(), sizeof(xml_results)));
    if (!rec)
        return nullptr;
    // The two arrays own their entries: deleting them runs attrs_free on each table and flist_free
    // on each name.
    rec->attributes = strtab_new();
    rec->attrs = ptrarray_new(attrs_free);
    rec->flist = ptrarray_new(flist_free);
    // One check covers all three allocations; result_free copes with a partly built record because
    // the zeroed fields show what is absent.
    if (!rec->attributes || !rec->attrs || !rec->flist) {
        result_free(rec);
        errno = ENOMEM;
        return nullptr;
    }
    return rec;
}

void result_free(void *record)
{
    auto *rec = static_cast<xml_results *>(record);
    if (!rec)
        return;
    mempool_free(pool(), rec->reason);
    mempool_free(pool(), rec->details);
    mempool_free(pool(), rec->name);
    mempool_free(pool(), rec->value);
    if (rec->attributes)
        strtab_delete(rec->attributes);
    if (rec->attrs)
        ptrarray_delete(rec->attrs);
    if (rec->flist)
        ptrarray_delete(rec->flist);
    mempool_free(pool(), rec);
}

void xml_global_init(void) { xmlInitParser(); }

// Call this once, after the last use of libxml2 in the process, since it tears down the library's
// global state.
void xml_global_free(void) { xmlCleanupParser(); }

xml_ctx *xml_create(void)
{
    auto *r = static_cast<xml_ctx *>(mempool_zalloc(pool(), sizeof(xml_ctx)));
    if (!r)
        return nullptr;
    // The result is kept rather than acted on at once, so that a single branch below releases
    // whatever was built.
    const bool stack = quilan::detail::stack_init(r);
    r->current = create_results();
    r->results = ptrarray_new(result_free);
    if (!stack || !r->current || !r->results) {
        xml_release(r);
        errno = ENOMEM;
        return nullptr;
    }
    return r;
}

void xml_release(xml_ctx *r)
{
    if (!r)
        return;
    mempool_free(pool(), r->pcdata);
    mempool_free(pool(), r->parse_error);
    // The pending record is not in r->results, because complete_record replaces r->current after
    // each successful append, so both must be released and nothing is freed twice.
    result_free(r->current);
    if (r->results)
        ptrarray_delete(r->results);
    quilan::detail::stack_release(r);
    mempool_free(pool(), r);
}

}  // extern "C"
