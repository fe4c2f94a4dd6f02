// Internals shared by the reply parser, its feeders and the XML reader.
#ifndef QUILAN_REPLY_REPLY_INTERNAL_H
#define QUILAN_REPLY_REPLY_INTERNAL_H

#include <cstddef>
#include <cstring>

#include <libxml/parser.h>

#include "quilan/reply.h"
#include "quilan/xmlreader.h"
#include "platform/support.h"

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
bool content_take(qn_elem_t *e, char **text, size_t *size, size_t *used);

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

// Releases the stack: every parked text, then the root with its tree
// (elements still open after a cut-off document belong to it). A parked
// text may live in its element's node, so it goes first.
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
}

// Room for the text that follows the start tag the parser stands at: the
// bytes up to the next '<' when it is within the parser's input and a few
// hundred bytes, plus a terminator; 0 when there is none or it is not known.
// Character and entity references and line ends only shorten text, so its
// pieces fit in this room; a wrong guess costs only the room.
inline size_t text_room(const xmlParserCtxt *p)
{
    const xmlParserInput *in = p ? p->input : nullptr;
    if (!in || !in->cur || !in->end || in->cur >= in->end || *in->cur != '>')
        return 0;
    constexpr size_t kLook = 240;
    const xmlChar *from = in->cur + 1;
    size_t avail = static_cast<size_t>(in->end - from);
    if (avail > kLook)
        avail = kLook;
    const void *lt = std::memchr(from, '<', avail);
    if (!lt)
        return 0;
    const size_t n = static_cast<size_t>(static_cast<const xmlChar *>(lt) - from);
    return n ? n + 1 : 0;
}

// Opens e one level deeper, under the element open now, and parks the
// parent's collected text in e's slot. room (room_size usable bytes, or
// null): an empty text in e's node that e's first text may fill.
template <class Ctx> void stack_push(Ctx *c, qn_elem_t *e, char *room, size_t room_size)
{
    if (c->elemDepth >= 0)
        qn_child_add(c->elemStack[c->elemDepth].elem, e);
    qn_elem_stack_t &slot = c->elemStack[++c->elemDepth];
    slot.elem = e;
    slot.pcdata = c->pcdata;
    slot.pcdata_len = c->pcdata_len;
    c->pcdata_parked[c->elemDepth] = c->pcdata_used;
    c->pcdata = nullptr;
    c->pcdata_used = 0;
    c->pcdata_room = room;
    c->pcdata_room_size = room_size;
}

// Closes the innermost element: the parent's text comes back from the slot;
// the root stays in slot 0 for the caller.
template <class Ctx> void stack_pop(Ctx *c)
{
    qn_elem_stack_t &slot = c->elemStack[c->elemDepth];
    c->pcdata = slot.pcdata;
    c->pcdata_len = slot.pcdata_len;
    c->pcdata_used = c->pcdata ? c->pcdata_parked[c->elemDepth] : 0;
    c->pcdata_room = nullptr;
    slot.pcdata = nullptr;
    slot.pcdata_len = 0;
    if (c->elemDepth > 0)
        slot.elem = nullptr;
    --c->elemDepth;
}

// Appends a piece of character data to the innermost element's text. The
// first piece goes into the room kept in the element's node when it fits;
// that room is then the text buffer, growing out of the node like any
// other embedded text. False, text unchanged, when it cannot grow.
template <class Ctx> bool collect_text(Ctx *c, const char *bytes, size_t len)
{
    if (!c->pcdata && c->pcdata_room) {
        char *room = c->pcdata_room;
        c->pcdata_room = nullptr;
        if (len < c->pcdata_room_size) {
            std::memcpy(room, bytes, len);
            room[len] = '\0';
            c->pcdata = room;
            c->pcdata_len = c->pcdata_room_size;
            c->pcdata_used = len;
            return true;
        }
    }
    return text_append(&c->pcdata, &c->pcdata_len, &c->pcdata_used, bytes, len);
}

// A new element for a start tag, with room in its node for the text the
// parser shows after the tag (text_room); null when memory ran out.
qn_elem_t *element_for_tag(const xmlParserCtxt *p, const char *name, char **room,
                           size_t *room_size);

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
// attributes make e's table in one step; more, or no memory for that, go
// pair by pair. False when memory ran out for any of them (the others are
// still set).
template <class OnAttr> bool copy_attributes(qn_elem_t *e, const xmlChar **atts, OnAttr on_attr)
{
    if (!atts)
        return true;
    constexpr size_t kFew = 4;
    const char *keys[kFew], *values[kFew];
    char *copies[kFew];
    size_t n = 0;
    bool few = !e->attr;
    for (; atts[2 * n] && atts[2 * n + 1]; ++n) {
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
    }
    if (few && n > 0 && (e->attr = strtab_new_pairs(keys, values, n)) != nullptr) {
        for (size_t i = 0; i < n; ++i) {
            on_attr(static_cast<int>(2 * i), keys[i], values[i]);
            mempool_free(mempool_default(), copies[i]);
        }
        return true;
    }
    const size_t taken = n < kFew ? n : kFew;
    for (size_t i = 0; i < taken; ++i)
        mempool_free(mempool_default(), copies[i]);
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
