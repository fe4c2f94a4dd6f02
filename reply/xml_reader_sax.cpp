// SAX callbacks of the XML reader: build an element tree from a document.
#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "platform/support.h"
#include "reply/reply_internal.h"

namespace {

using quilan::detail::text_replace;

constexpr char kCdataOpen[] = "<![CDATA[";
constexpr char kCdataClose[] = "]]>";

mempool_t *pool() { return mempool_default(); }

using quilan::detail::str;

void set_error(qn_xml_ctx_t *c, const char *msg) { text_replace(&c->parse_error, msg); }

void add_text(qn_xml_ctx_t *c, const char *bytes, size_t len)
{
    if (!quilan::detail::collect_text(c, bytes, len))
        set_error(c, "Unable to allocate memory for characters!");
}

// A kept CDATA section whose end the parser did not announce is closed
// before any other event.
void close_cdata(qn_xml_ctx_t *c)
{
    if (!c->cdata_open)
        return;
    c->cdata_open = 0;
    add_text(c, kCdataClose, sizeof kCdataClose - 1);
}

bool debug_on() { return quilan::detail::xml_debug_level() != 0; }

void set_message(void *ctx, const char *msg, va_list ap)
{
    auto *c = static_cast<qn_xml_ctx_t *>(ctx);
    char *text = strbuf_vsprintf(msg, ap);
    if (!text)
        text = mempool_strdup(pool(), msg);
    if (!text)
        return;
    mempool_free(pool(), c->parse_error);
    c->parse_error = text;
}

void reader_start(void *ctx, const xmlChar *name, const xmlChar **atts)
{
    auto *c = static_cast<qn_xml_ctx_t *>(ctx);
    if (debug_on())
        std::printf("QN_XML_STARTELEMENT name=%s\n", str(name));
    if (c->elemDepth + 1 >= c->elemStacksize) {
        set_error(c, "XML is too deeply nested!");
        if (c->parserCtxt)
            quilan::detail::push_parser_stop_deep(c->parserCtxt);
        return;
    }
    if (c->elemDepth < 0 && c->elemStack[0].elem)
        return;
    close_cdata(c);
    const char *n = str(name);
    qn_elem_t *e = quilan::detail::element_for_tag(c, n, std::strlen(n));
    if (!e) {
        set_error(c, "Unable to allocate memory for elements!");
        return;
    }
    quilan::detail::stack_push(c, e);
    if (!quilan::detail::copy_attributes(quilan::detail::arena_of(c), e, atts,
                                         [](int, const char *, const char *) {}))
        set_error(c, "Unable to allocate memory for elements!");
}

void reader_end(void *ctx, const xmlChar *name)
{
    auto *c = static_cast<qn_xml_ctx_t *>(ctx);
    if (debug_on())
        std::printf("QN_XML_ENDELEMENT name=%s\n", str(name));
    if (c->elemDepth < 0)
        return;
    close_cdata(c);
    qn_elem_stack_t &slot = c->elemStack[c->elemDepth];
    if (!quilan::detail::content_take(slot.elem, &c->pcdata, &c->pcdata_len, &c->pcdata_used))
        set_error(c, "Unable to allocate memory for characters!");
    quilan::detail::stack_pop(c);
}

void reader_characters(void *ctx, const xmlChar *ch, int len)
{
    auto *c = static_cast<qn_xml_ctx_t *>(ctx);
    if (len < 0)
        return;
    close_cdata(c);
    add_text(c, str(ch), static_cast<size_t>(len));
}

// Whether the parser's input at p (within its buffer) starts with s.
bool input_has(const xmlParserCtxt *p, const xmlChar *at, const char *s, size_t n)
{
    const xmlParserInput *in = p ? p->input : nullptr;
    if (!in || at < in->base || at > in->end || static_cast<size_t>(in->end - at) < n)
        return false;
    return std::memcmp(at, s, n) == 0;
}

// Whether the parser's input from at to its end is a proper beginning of
// "]]>": the section may end there once more input arrives, and the XML
// library then announces that end with no text of its own.
bool ends_maybe(const xmlParserCtxt *p, const xmlChar *at)
{
    const xmlParserInput *in = p ? p->input : nullptr;
    if (!in || at < in->base || at > in->end)
        return false;
    const size_t n = static_cast<size_t>(in->end - at);
    return n < sizeof kCdataClose - 1 && std::memcmp(at, kCdataClose, n) == 0;
}

// CDATA text. With include_cdata the section is kept as written: the XML
// library may hand one section over in several pieces, so the delimiters
// are placed where its input shows the section begin and end.
void reader_cdata(void *ctx, const xmlChar *ch, int len)
{
    auto *c = static_cast<qn_xml_ctx_t *>(ctx);
    if (len < 0)
        return;
    if (!c->include_cdata) {
        reader_characters(ctx, ch, len);
        return;
    }
    const size_t open_len = sizeof kCdataOpen - 1;
    if (len == 0) {
        // The parser's signal for an empty section "<![CDATA[]]>".
        close_cdata(c);
        add_text(c, kCdataOpen, open_len);
        add_text(c, kCdataClose, sizeof kCdataClose - 1);
        return;
    }
    const xmlParserCtxt *p = c->parserCtxt;
    // An open section goes on in this piece unless the previous piece may
    // have been its last (see below): its own text may hold "<![CDATA[".
    bool starts =
        !c->cdata_open || (c->cdata_open == 2 && p && p->input && ch >= p->input->base + open_len &&
                           input_has(p, ch - open_len, kCdataOpen, open_len));
    if (starts) {
        close_cdata(c);
        add_text(c, kCdataOpen, open_len);
        c->cdata_open = 1;
    }
    add_text(c, str(ch), static_cast<size_t>(len));
    if (input_has(p, ch + len, kCdataClose, sizeof kCdataClose - 1))
        close_cdata(c);
    else if (ends_maybe(p, ch + len))
        c->cdata_open = 2;  // "]]>" may complete with the next push
    else
        c->cdata_open = 1;
}

void reader_message(void *ctx, const char *msg, ...)
{
    va_list ap;
    va_start(ap, msg);
    set_message(ctx, msg, ap);
    va_end(ap);
}

}  // namespace

extern "C" {

xmlSAXHandler qn_xml_sax_handler = [] {
    xmlSAXHandler h;
    std::memset(&h, 0, sizeof h);
    h.startElement = reader_start;
    h.endElement = reader_end;
    h.characters = reader_characters;
    h.cdataBlock = reader_cdata;
    h.warning = reader_message;
    h.error = reader_message;
    h.fatalError = reader_message;
    h.initialized = 1;
    return h;
}();

}  // extern "C"
