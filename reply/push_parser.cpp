// Push-parser set-up shared by the reply feeders and the XML reader, the
// debug switch, and the text helpers of the SAX callbacks.
#include <cstring>
#include <new>

#include "elem/node.h"
#include "platform/growbuf.h"
#include "platform/support.h"
#include "reply/reply_internal.h"

extern "C" {
int qn_xml_debug = 0;
}

namespace quilan::detail {

namespace {

// Names a kept parser's dictionary may hold before the parser is made anew:
// the dictionary outlives each document, so unique names must not grow it
// without bound.
constexpr size_t kKeptDictNames = 4096;

// One parser per thread, reset between documents: creating and releasing a
// parser takes the XML library's process-wide dictionary and seed locks,
// which threads parsing at once contend for.
struct kept_parser {
    xmlParserCtxtPtr parser = nullptr;
    xmlSAXHandler *sax = nullptr;  // the handler it was made with
};

// One slot per handler: the reply parser's and the XML reader's.
struct kept_parsers {
    kept_parser slot[2];
    ~kept_parsers()
    {
        for (kept_parser &k : slot)
            if (k.parser)
                xmlFreeParserCtxt(k.parser);
    }
    kept_parser &for_handler(xmlSAXHandler *sax)
    {
        if (slot[1].sax == sax)
            return slot[1];
        if (slot[0].sax == sax || slot[0].sax == nullptr)
            return slot[0];
        return slot[1];
    }
};

thread_local kept_parsers t_kept;

void apply_settings(xmlParserCtxtPtr p)
{
    // No network access, no DTD loading, no entity substitution. The
    // handlers declare no entity callbacks, so an entity declared in the
    // document is never stored and a reference to it is undefined.
    xmlCtxtUseOptions(p, XML_PARSE_NONET);
    p->replaceEntities = 0;
    p->loadsubset = 0;
    int off = 0;
    xmlSetFeature(p, "validate", &off);
}

}  // namespace

xmlParserCtxtPtr push_parser_new(xmlSAXHandler *sax, void *user_data, const char *chunk, int size)
{
    xmlParserCtxtPtr p = xmlCreatePushParserCtxt(sax, user_data, chunk, size, nullptr);
    if (!p)
        return nullptr;
    apply_settings(p);
    return p;
}

xmlParserCtxtPtr push_parser_take(xmlSAXHandler *sax, void *user_data, const char *chunk, int size)
{
    kept_parser &kept = t_kept.for_handler(sax);
    xmlParserCtxtPtr p = kept.sax == sax ? kept.parser : nullptr;
    if (p) {
        kept.parser = nullptr;
        // The reset may already report (an encoding it cannot switch to):
        // the report must reach this parse's context, not the last one's,
        // which its owner may have freed.
        p->userData = user_data;
        if (xmlDictSize(p->dict) >= 0 &&
            static_cast<size_t>(xmlDictSize(p->dict)) <= kKeptDictNames &&
            xmlCtxtResetPush(p, chunk, size, nullptr, nullptr) == 0) {
            apply_settings(p);
            return p;
        }
        xmlFreeParserCtxt(p);
    }
    p = push_parser_new(sax, user_data, chunk, size);
    return p;
}

void push_parser_give_back(xmlSAXHandler *sax, xmlParserCtxtPtr parser)
{
    if (!parser)
        return;
    if (parser->myDoc) {
        xmlFreeDoc(parser->myDoc);
        parser->myDoc = nullptr;
    }
    kept_parser &kept = t_kept.for_handler(sax);
    if (kept.parser)
        xmlFreeParserCtxt(kept.parser);
    kept.parser = parser;
    kept.sax = sax;
}

void push_parser_free(xmlParserCtxtPtr parser)
{
    if (!parser)
        return;
    if (parser->myDoc) {
        xmlFreeDoc(parser->myDoc);
        parser->myDoc = nullptr;
    }
    xmlFreeParserCtxt(parser);
}

void push_parser_stop_deep(xmlParserCtxtPtr parser)
{
    // The XML library has no code of its own for this limit: halt it and
    // leave our number, which every later push then returns.
    xmlStopParser(parser);
    parser->errNo = XML_ERR_DEEP_NESTED;
}

int xml_debug_level() { return __atomic_load_n(&qn_xml_debug, __ATOMIC_RELAXED); }

bool text_append(char **text, size_t *size, size_t *used, const char *bytes, size_t len)
{
    // The first piece gets exactly its size: most texts arrive whole, and
    // the buffer then becomes the element's content as it is.
    growbuf_lease buf(text, used, size, 0);
    return buf->append(bytes, len) == grow::ok;
}

char *text_take(char **text, size_t *size, size_t *used)
{
    char *t = *text;
    *text = nullptr;
    *size = 0;
    *used = 0;
    return t;
}

bool content_merge(qn_elem_t *e, char **text, size_t *size, size_t *used)
{
    const bool ok = qn_elem_set_content(e, *text) != 0;
    mempool_free(mempool_default(), text_take(text, size, used));
    return ok;
}

arena *arena_new()
{
    void *at = mempool_alloc(mempool_default(), sizeof(arena));
    return at ? new (at) arena : nullptr;
}

void arena_release(arena *a)
{
    if (!a)
        return;
    a->~arena();
    mempool_free(mempool_default(), a);
}

bool text_replace(char **field, const char *value)
{
    char *copy = nullptr;
    if (value) {
        copy = mempool_strdup(mempool_default(), value);
        if (!copy)
            return false;
    }
    mempool_free(mempool_default(), *field);
    *field = copy;
    return true;
}

const char *attr_value(const xmlChar *value, char **copy)
{
    static constexpr char kAmp[] = "&#38;";
    const char *v = reinterpret_cast<const char *>(value);
    *copy = nullptr;
    if (!std::strstr(v, kAmp))
        return v;
    char *out = static_cast<char *>(mempool_alloc(mempool_default(), std::strlen(v) + 1));
    if (!out)
        return nullptr;
    char *w = out;
    while (*v) {
        if (std::strncmp(v, kAmp, sizeof kAmp - 1) == 0) {
            *w++ = '&';
            v += sizeof kAmp - 1;
        } else {
            *w++ = *v++;
        }
    }
    *w = '\0';
    *copy = out;
    return out;
}

}  // namespace quilan::detail
