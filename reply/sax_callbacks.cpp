// Reply SAX parser: builds the element tree and the appliance result
// records in one pass over the XML library's events.
#include <cstdarg>
#include <cstring>

#include "platform/support.h"
#include "reply/reply_internal.h"

namespace {

using quilan::detail::text_replace;

mempool_t *pool() { return mempool_default(); }

using quilan::detail::str;

// The parser's own messages replace whatever was collected before.
void set_parse_error(xml_ctx *r, const char *msg) { text_replace(&r->parse_error, msg); }

// An allocation failed: the text says where, the flag tells the caller that
// the reply itself may be sound.
void set_no_memory(xml_ctx *r, const char *msg)
{
    r->no_memory = 1;
    set_parse_error(r, msg);
}

// The element names that mean something for the records, told apart by
// their first letter before any full comparison: most names match none.
enum class record_name {
    other,
    results,
    attrs,
    file,
    item,
    value,
    detail
};

// Whether n is the text w: byte by byte, stopping at the first that
// differs (most names differ at the second), with no call.
inline bool is_name(const char *n, const char *w)
{
    for (; *w; ++n, ++w)
        if (*n != *w)
            return false;
    return *n == '\0';
}

record_name classify(const char *n)
{
    switch (n[0]) {
        case 'r': return is_name(n, "results") ? record_name::results : record_name::other;
        case 'a': return is_name(n, "attrs") ? record_name::attrs : record_name::other;
        case 'f': return is_name(n, "file") ? record_name::file : record_name::other;
        case 'i': return is_name(n, "item") ? record_name::item : record_name::other;
        case 'v': return is_name(n, "value") ? record_name::value : record_name::other;
        case 'd': return is_name(n, "detail") ? record_name::detail : record_name::other;
        default: return record_name::other;
    }
}

// What a results, file or attrs element's attribute means for the record.
void take_record_attribute(xml_ctx *r, record_name element, int index, const char *name,
                           const char *value)
{
    bool ok = true;
    if (element == record_name::results) {
        if (std::strcmp(name, "status") == 0)
            r->current->status = std::strcmp(value, "passed") == 0 ? 0 : -1;
        else if (std::strcmp(name, "reason") == 0)
            ok = text_replace(&r->current->reason, value);
    } else if (element == record_name::file || element == record_name::attrs) {
        // Only a leading name attribute counts.
        if (index == 0 && std::strcmp(name, "name") == 0)
            ok = text_replace(&r->current->name, value);
    }
    if (!ok)
        set_no_memory(r, "Unable to allocate memory for elements!");
}

// The pending record goes to the completed list; a new one takes its place.
void complete_record(xml_ctx *r)
{
    xml_results *fresh = create_results();
    if (!fresh || ptrarray_append(r->results, r->current) != 0) {
        result_free(fresh);
        set_no_memory(r, "Unable to allocate memory for elements!");
        return;
    }
    r->current = fresh;
}

void end_attrs(xml_ctx *r, const qn_elem_t *e)
{
    xml_results *rec = r->current;
    if (rec->name && e->contents && strtab_add(rec->attributes, rec->name, e->contents) != 0)
        set_no_memory(r, "Unable to allocate memory for elements!");
    mempool_free(pool(), rec->name);
    rec->name = nullptr;
}

void end_file(xml_ctx *r)
{
    xml_results *rec = r->current;
    // A file without a leading name attribute adds nothing to the list.
    if (!rec->name)
        return;
    if (ptrarray_append(rec->flist, rec->name) != 0) {
        mempool_free(pool(), rec->name);
        set_no_memory(r, "Unable to allocate memory for elements!");
    }
    rec->name = nullptr;
}

void end_item(xml_ctx *r)
{
    xml_results *rec = r->current;
    strtab_t *fresh = strtab_new();
    if (!fresh || ptrarray_append(rec->attrs, rec->attributes) != 0) {
        if (fresh)
            strtab_delete(fresh);
        set_no_memory(r, "Unable to allocate memory for elements!");
        return;
    }
    rec->attributes = fresh;
}

// An outermost element's text goes into the record field as well.
void take_outermost_text(xml_ctx *r, const qn_elem_t *e, char **field)
{
    if (r->elemDepth != 0 || !e->contents)
        return;
    if (!text_replace(field, e->contents))
        set_no_memory(r, "Unable to allocate memory for characters!");
}

void append_message(void *ctx, const char *msg, va_list ap)
{
    auto *r = static_cast<xml_ctx *>(ctx);
    if (r->parserCtxt && r->parserCtxt->errNo == XML_ERR_NO_MEMORY)
        r->no_memory = 1;
    char *text = strbuf_vsprintf(msg, ap);
    if (text) {
        if (!r->parse_error) {
            r->parse_error = text;
        } else {
            char *joined = strbuf_cat(r->parse_error, text, static_cast<char *>(nullptr));
            if (joined) {
                mempool_free(pool(), r->parse_error);
                r->parse_error = joined;
            }
            mempool_free(pool(), text);
        }
    }
    r->api_error = JV_API_PARSE_ERROR;
}

}  // namespace

extern "C" {

void jv_startElement(void *ctx, const xmlChar *name, const xmlChar **atts)
{
    auto *r = static_cast<xml_ctx *>(ctx);
    if (r->elemDepth + 1 >= r->elemStacksize) {
        set_parse_error(r, "XML is too deeply nested!");
        if (r->parserCtxt)
            quilan::detail::push_parser_stop_deep(r->parserCtxt);
        return;
    }
    // A second root cannot happen in a well-formed document; keep the first.
    if (r->elemDepth < 0 && r->elemStack[0].elem)
        return;
    const char *n = str(name);
    qn_elem_t *e = quilan::detail::element_for_tag(r, n, std::strlen(n));
    if (!e) {
        set_no_memory(r, "Unable to allocate memory for elements!");
        return;
    }
    quilan::detail::stack_push(r, e);
    if (!atts)
        return;
    const record_name kind = classify(n);
    const bool ok =
        quilan::detail::copy_attributes(quilan::detail::arena_of(r), e, atts,
                                        [r, kind](int i, const char *attr, const char *value) {
                                            if (kind != record_name::other)
                                                take_record_attribute(r, kind, i, attr, value);
                                        });
    if (!ok)
        set_no_memory(r, "Unable to allocate memory for elements!");
}

void jv_endElement(void *ctx, const xmlChar *name)
{
    auto *r = static_cast<xml_ctx *>(ctx);
    if (r->elemDepth < 0) {
        set_parse_error(r, "Error in popping elements from stack!");
        return;
    }
    qn_elem_stack_t &slot = r->elemStack[r->elemDepth];
    if (!quilan::detail::content_take(slot.elem, &r->pcdata, &r->pcdata_len, &r->pcdata_used))
        set_no_memory(r, "Unable to allocate memory for characters!");

    switch (classify(str(name))) {
        case record_name::results: complete_record(r); break;
        case record_name::attrs: end_attrs(r, slot.elem); break;
        case record_name::file: end_file(r); break;
        case record_name::item: end_item(r); break;
        case record_name::value: take_outermost_text(r, slot.elem, &r->current->value); break;
        case record_name::detail: take_outermost_text(r, slot.elem, &r->current->details); break;
        case record_name::other: break;
    }

    quilan::detail::stack_pop(r);
}

void jv_characters(void *ctx, const xmlChar *ch, int len)
{
    auto *r = static_cast<xml_ctx *>(ctx);
    if (len < 0)
        return;
    if (!quilan::detail::collect_text(r, str(ch), static_cast<size_t>(len)))
        set_no_memory(r, "Unable to allocate memory for characters!");
}

// Warnings take the same path as errors, so a single warning is enough to set api_error.
void jv_warning(void *ctx, const char *msg, ...)
{
    va_list ap;
    va_start(ap, msg);
    append_message(ctx, msg, ap);
    va_end(ap);
}

void jv_error(void *ctx, const char *msg, ...)
{
    va_list ap;
    va_start(ap, msg);
    append_message(ctx, msg, ap);
    va_end(ap);
}

void jv_fatalError(void *ctx, const char *msg, ...)
{
    va_list ap;
    va_start(ap, msg);
    append_message(ctx, msg, ap);
    va_end(ap);
}

// First-generation handler: element callbacks without namespaces.
xmlSAXHandler SAXHandlerStruct = [] {
    xmlSAXHandler h;
    std::memset(&h, 0, sizeof h);
    h.startElement = jv_startElement;
    h.endElement = jv_endElement;
    h.characters = jv_characters;
    h.cdataBlock = jv_characters;
    h.warning = jv_warning;
    h.error = jv_error;
    h.fatalError = jv_fatalError;
    // A value other than XML_SAX2_MAGIC keeps libxml2 on startElement and endElement. Names then
    // arrive with their prefix, so classify treats x:item as other.
    h.initialized = 1;
    return h;
}();

}  // extern "C"
