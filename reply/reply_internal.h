// Internals shared by the reply parser, its feeders and the XML reader.
#ifndef QUILAN_REPLY_REPLY_INTERNAL_H
#define QUILAN_REPLY_REPLY_INTERNAL_H

#include <cstddef>
#include <cstring>

#include <libxml/parser.h>

#include "quilan/reply.h"
#include "quilan/xmlreader.h"
#include "elem/node.h"
#include "platform/pool_arena.h"
#include "platform/support.h"
#include "platform/text.h"

namespace quilan::detail {

// A push parser for one document with the given handler and user data,
// the first block as its initial data. It never validates, never loads
// an external DTD, entity or network resource, and expands no declared
// entity. Null when the XML library could not make it.
xmlParserCtxtPtr push_parser_new(xmlSAXHandler *sax, void *user_data, const char *chunk, int size);

// Releases a push parser together with the placeholder document in which
// the XML library keeps entity declarations when parsing for SAX.
void push_parser_free(xmlParserCtxtPtr parser);

// As push_parser_new, reusing the parser this thread gave back last (reset
// to a fresh state) when it was made with the same handler.
xmlParserCtxtPtr push_parser_take(xmlSAXHandler *sax, void *user_data, const char *chunk, int size);

// Ends a parse of push_parser_take: the parser is kept for this thread's
// next document (its placeholder document released).
void push_parser_give_back(xmlSAXHandler *sax, xmlParserCtxtPtr parser);

// Stops the parse from inside a callback: no more events are delivered
// and every later push returns XML_ERR_DEEP_NESTED.
void push_parser_stop_deep(xmlParserCtxtPtr parser);

// As xml_parse_chunked_encoding, over a chunked body held in memory.
bool_t xml_parse_chunked_bytes(const char *data, size_t size, xml_ctx *r);

// The block in which qn_xml_read_and_parse reads its input.
constexpr int kReadBlock = 2048;

// Parses len bytes of text held in memory with the XML reader's handler,
// pushed from where they lie in pieces of `piece` bytes, without a copy. The
// default is the block in which qn_xml_read_and_parse reads, so that the
// outcome is the same as a read through it.
void read_text(qn_xml_ctx_t *ctx, const char *text, size_t len, size_t piece = kReadBlock);

// The debug switch, read atomically.
int xml_debug_level();

// Appends len bytes to a text of capacity *size holding *used bytes
// (null text: a new one). False, text unchanged, when it cannot grow.
bool text_append(char **text, size_t *size, size_t *used, const char *bytes, size_t len);

// Hands the text over to the caller (who frees it with mempool_free) and
// leaves the buffer empty.
char *text_take(char **text, size_t *size, size_t *used);

// Gives element e the collected text as its content without copying it when
// e has none yet; false when a needed copy could not be made.
bool content_merge(qn_elem_t *e, char **text, size_t *size, size_t *used);
inline bool content_take(qn_elem_t *e, char **text, size_t *size, size_t *used)
{
    if (!*text)
        return true;
    if (e && !e->contents) {
        e->contents = *text;
        *text = nullptr;
        *size = 0;
        *used = 0;
        return true;
    }
    return content_merge(e, text, size, used);
}

// The element stack shared by the reply parser (xml_ctx) and the XML reader
// (qn_xml_ctx_t), whose contexts have the same stack and text fields.
// Makes the empty stack; false (nothing kept) when there is no memory.
template <class Ctx> bool stack_init(Ctx *c)
{
    c->elemStack = static_cast<qn_elem_stack_t *>(
        mempool_zalloc(mempool_default(), XML_ELEM_STACK_SIZE * sizeof(qn_elem_stack_t)));
    c->pcdata_parked = static_cast<size_t *>(
        mempool_zalloc(mempool_default(), XML_ELEM_STACK_SIZE * sizeof(size_t)));
    if (!c->elemStack || !c->pcdata_parked) {
        mempool_free(mempool_default(), c->elemStack);
        mempool_free(mempool_default(), c->pcdata_parked);
        c->elemStack = nullptr;
        c->pcdata_parked = nullptr;
        return false;
    }
    c->elemStacksize = XML_ELEM_STACK_SIZE;
    c->elemDepth = -1;
    return true;
}

// A new arena in a pool block, or null; and its release (null: none),
// which closes its region: the tree keeps its regions alive.
arena *arena_new();
void arena_release(arena *a);

// Releases the stack: every parked text, then the root with its tree
// (elements still open after a cut-off document belong to it), then the
// arena it was carved from.
template <class Ctx> void stack_release(Ctx *c)
{
    for (; c->elemDepth > 0; --c->elemDepth)
        c->elemStack[c->elemDepth].elem = nullptr;
    if (c->elemStack) {
        for (int i = 0; i < c->elemStacksize; ++i)
            mempool_free(mempool_default(), c->elemStack[i].pcdata);
        for (int i = 0; i < c->elemStacksize; ++i)
            qn_elem_free(c->elemStack[i].elem);
        mempool_free(mempool_default(), c->elemStack);
    }
    mempool_free(mempool_default(), c->pcdata_parked);
    arena_release(static_cast<arena *>(c->arena));
    c->arena = nullptr;
}

// The context's arena, made on first use; null when there is no memory
// for it (the tree then comes from the pool block by block).
template <class Ctx> arena *arena_of(Ctx *c)
{
    if (__builtin_expect(!c->arena, 0))
        c->arena = arena_new();
    return static_cast<arena *>(c->arena);
}

// Opens e one level deeper, under the element open now, and parks the
// parent's collected text in e's slot.
template <class Ctx> void stack_push(Ctx *c, qn_elem_t *e)
{
    if (c->elemDepth >= 0) {
        // qn_child_add's work for a fresh node (no sibling yet).
        qn_elem_t *parent = c->elemStack[c->elemDepth].elem;
        if (parent->lastchild)
            parent->lastchild->next = e;
        else
            parent->children = e;
        parent->lastchild = e;
    }
    qn_elem_stack_t &slot = c->elemStack[++c->elemDepth];
    slot.elem = e;
    slot.pcdata = c->pcdata;
    slot.pcdata_len = c->pcdata_len;
    c->pcdata_parked[c->elemDepth] = c->pcdata_used;
    c->pcdata = nullptr;
    c->pcdata_used = 0;
}

// Closes the innermost element: the parent's text comes back from the slot;
// the root stays in slot 0 for the caller.
template <class Ctx> void stack_pop(Ctx *c)
{
    qn_elem_stack_t &slot = c->elemStack[c->elemDepth];
    c->pcdata = slot.pcdata;
    c->pcdata_len = slot.pcdata_len;
    c->pcdata_used = c->pcdata ? c->pcdata_parked[c->elemDepth] : 0;
    slot.pcdata = nullptr;
    slot.pcdata_len = 0;
    if (c->elemDepth > 0)
        slot.elem = nullptr;
    --c->elemDepth;
}

// Appends a piece of character data to the innermost element's text. A
// text is carved from the arena and grows in place while it is the last
// piece carved (a text with no child inside it: nearly all); once a child
// was carved behind it, it grows into a pool block of its own. False, text
// unchanged, when it cannot grow.
template <class Ctx> bool collect_text(Ctx *c, const char *bytes, size_t len)
{
    arena *a = arena_of(c);
    if (a) {
        char *t = c->pcdata;
        if (!t && arena::fits(len + 1)) {
            t = static_cast<char *>(a->take(len + 1, false, 1));
            if (!t)
                return false;
            copy_bytes(t, bytes, len);
            t[len] = '\0';
            c->pcdata = t;
            c->pcdata_len = len + 1;
            c->pcdata_used = len;
            return true;
        }
        if (t && t + c->pcdata_len == a->tip() && len <= a->left()) {
            copy_bytes(t + c->pcdata_used, bytes, len);
            a->extend(len);
            c->pcdata_used += len;
            c->pcdata_len += len;
            t[c->pcdata_used] = '\0';
            return true;
        }
    }
    return text_append(&c->pcdata, &c->pcdata_len, &c->pcdata_used, bytes, len);
}

// A new element for a start tag, carved from the arena (a pool node when
// its name does not fit in a region); null when memory ran out.
template <class Ctx> qn_elem_t *element_for_tag(Ctx *c, const char *name, size_t nlen)
{
    arena *a = arena_of(c);
    if (!a)
        return nullptr;
    return arena::fits(sizeof(qn_elem_t) + nlen + 1) ? node_carve(*a, name, nlen)
                                                     : node_new(name, nullptr);
}

// Replaces *field by a pool copy of value (null clears). False, field
// unchanged, when the copy cannot be made.
bool text_replace(char **field, const char *value);

// The XML library's texts as characters.
inline const char *str(const xmlChar *s) { return reinterpret_cast<const char *>(s); }

// An attribute value as written, its references resolved. Without entity
// substitution the XML library hands every resolved '&' over as "&#38;";
// this undoes that. Returns value itself, or a pool copy stored in *copy
// (release with mempool_free); null when the copy cannot be made.
const char *attr_value(const xmlChar *value, char **copy);

// Sets the attributes of a start tag on e, values resolved (attr_value),
// and calls on_attr(index, name, value) for each value obtained. A few
// attributes with distinct names make e's table in one piece of the arena,
// their texts behind it; more, or no room for that, go pair by pair. False
// when memory ran out for any of them (the others are still set).
template <class OnAttr>
bool copy_attributes(arena *a, qn_elem_t *e, const xmlChar **atts, OnAttr on_attr)
{
    if (!atts)
        return true;
    constexpr size_t kFew = STRTAB_PLACED_MAX;
    const char *keys[kFew], *values[kFew];
    char *copies[kFew];
    size_t klen[kFew], vlen[kFew];
    size_t n = 0, texts = 0;
    bool few = a && !e->attr;
    for (; few && atts[2 * n] && atts[2 * n + 1]; ++n) {
        if (n == kFew) {
            few = false;
            break;
        }
        keys[n] = str(atts[2 * n]);
        values[n] = attr_value(atts[2 * n + 1], &copies[n]);
        if (!values[n]) {
            ++n;
            few = false;
            break;
        }
        klen[n] = std::strlen(keys[n]) + 1;
        vlen[n] = std::strlen(values[n]) + 1;
        texts += klen[n] + vlen[n];
        for (size_t j = 0; j < n; ++j)
            if (klen[j] == klen[n] && std::memcmp(keys[j], keys[n], klen[n]) == 0)
                few = false;
    }
    const size_t size = strtab_placed_size(n, texts);
    void *at = few && n > 0 && arena::fits(size) ? a->take(size, true, unsigned(n) + 1) : nullptr;
    const size_t taken = n < kFew ? n : kFew;
    if (at) {
        e->attr = strtab_place_pairs(at, keys, klen, values, vlen, n);
        for (size_t i = 0; i < n; ++i)
            on_attr(static_cast<int>(2 * i), keys[i], values[i]);
    }
    for (size_t i = 0; i < taken; ++i)
        mempool_free(mempool_default(), copies[i]);
    if (at || (few && n == 0))
        return true;
    bool ok = true;
    for (int i = 0; atts[i] && atts[i + 1]; i += 2) {
        char *copy;
        const char *value = attr_value(atts[i + 1], &copy);
        if (!value || !qn_attr_set(e, str(atts[i]), value))
            ok = false;
        if (value)
            on_attr(i, str(atts[i]), value);
        mempool_free(mempool_default(), copy);
    }
    return ok;
}

}  // namespace quilan::detail

extern "C" {

// Reply-parser record helpers and SAX callbacks (user data: xml_ctx).
xml_results *create_results(void);
void result_free(void *record);
void attrs_free(void *table);
void flist_free(void *text);

void jv_startElement(void *ctx, const xmlChar *name, const xmlChar **atts);
void jv_endElement(void *ctx, const xmlChar *name);
void jv_characters(void *ctx, const xmlChar *ch, int len);
void jv_warning(void *ctx, const char *msg, ...);
void jv_error(void *ctx, const char *msg, ...);
void jv_fatalError(void *ctx, const char *msg, ...);
}

#endif
