// XML reader: drives the push parser over a document held in memory and
// builds an element tree through the reader's SAX handler.
#include <cerrno>
#include <cstdio>
#include <cstring>

#include "platform/message.h"
#include "platform/support.h"
#include "reply/attr_guard.h"
#include "reply/reply_internal.h"

using quilan::detail::print_message;
using quilan::detail::print_messagef;

namespace {

// Pieces in which a document held in memory is pushed.
constexpr size_t kRawPiece = 64 * 1024;

using quilan::detail::kReadBlock;

// Parses XML held in memory, or handed over block by block by a reader function, into an element
// tree. A context is created, filled by one read and then released. During the read,
// ctx->parserCtxt points to the push parser, so that the SAX callbacks can look at its input and
// stop it when nesting is too deep. Errors collect in parse_error, and the finished root waits in
// elemStack[0].elem until a caller uses or detaches it.
mempool_t *pool() { return mempool_default(); }

// Reads the count directly, so input must be a qn_xml_string_context_t. Zero after a block means
// that block was the last, which sets the parser's terminate flag.
bool input_left(const void *input)
{
    return static_cast<const qn_xml_string_context_t *>(input)->left > 0;
}

}  // namespace

namespace quilan::detail {

// With a piece of 65536, a text of 100000 bytes goes in as 65536 bytes and then 34464 with the
// terminate flag. An empty text leaves the context without error or root, which callers report as
// "No elements in API request".
void read_text(qn_xml_ctx_t *ctx, const char *text, size_t len, size_t piece)
{
    if (len == 0)
        return;
    size_t n = len < piece ? len : piece;
    attr_guard guard(reader_max_attributes());
    // The verdict is only kept here, because refusing needs the parser that is taken next.
    const bool refused = !guard.scan(text, n);
    xmlParserCtxtPtr parser = push_parser_take(&qn_xml_sax_handler, ctx, text, int(n));
    if (!parser) {
        qn_xml_sax_handler.error(ctx, "%s", "Unable to allocate memory for XML parser context");
        return;
    }
    ctx->parserCtxt = parser;
    text += n;
    len -= n;
    // Pushes no new bytes: the first piece went in with push_parser_take. The last argument ends
    // the document if that piece was all of it.
    int last = refused ? guard_refuse(parser, guard) : xmlParseChunk(parser, nullptr, 0, len == 0);
    // Only the nesting error ends the loop early; after other errors the remaining pieces are
    // still pushed.
    while (last != XML_ERR_DEEP_NESTED && len > 0) {
        n = len < piece ? len : piece;
        text += n;
        len -= n;
        last = guarded_push(parser, guard, text - n, int(n), len == 0);
    }
    push_parser_give_back(&qn_xml_sax_handler, parser);
    ctx->parserCtxt = nullptr;
}

}  // namespace quilan::detail

extern "C" {

qn_xml_ctx_t *qn_xml_create(void)
{
    auto *c = static_cast<qn_xml_ctx_t *>(mempool_zalloc(pool(), sizeof(qn_xml_ctx_t)));
    if (!c)
        return nullptr;
    // errno is set after the block is freed, so that the free cannot change it.
    if (!quilan::detail::stack_init(c)) {
        mempool_free(pool(), c);
        errno = ENOMEM;
        return nullptr;
    }
    return c;
}

void qn_xml_read_and_parse(qn_xml_ctx_t *ctx, int len, qn_reader_t reader, void *input)
{
    (void)len;  // every caller reads to the end
    if (!ctx || !reader || !input) {
        errno = EINVAL;
        return;
    }
    char buf[kReadBlock];
    // The first block is read before a parser is taken, so empty or failing input leaves the
    // context untouched.
    int n = reader(input, buf, kReadBlock);
    if (n <= 0)
        return;
    quilan::detail::attr_guard guard(quilan::detail::reader_max_attributes());
    const bool refused = !guard.scan(buf, static_cast<size_t>(n));
    xmlParserCtxtPtr parser = quilan::detail::push_parser_take(&qn_xml_sax_handler, ctx, buf, n);
    if (!parser) {
        qn_xml_sax_handler.error(ctx, "%s", "Unable to allocate memory for XML parser context");
        return;
    }
    ctx->parserCtxt = parser;
    int last = refused ? quilan::detail::guard_refuse(parser, guard)
                       : xmlParseChunk(parser, nullptr, 0, !input_left(input));
    while (last != XML_ERR_DEEP_NESTED && (n = reader(input, buf, kReadBlock)) > 0)
        last = quilan::detail::guarded_push(parser, guard, buf, n, !input_left(input));
    quilan::detail::push_parser_give_back(&qn_xml_sax_handler, parser);
    ctx->parserCtxt = nullptr;
}

// Frees parse_error too, so a message must be used before this call.
void qn_xml_release(qn_xml_ctx_t *ctx)
{
    if (!ctx)
        return;
    mempool_free(pool(), ctx->pcdata);
    mempool_free(pool(), ctx->parse_error);
    quilan::detail::stack_release(ctx);
    mempool_free(pool(), ctx);
}

qn_xml_string_context_t *qn_xml_string_context_new(const char *text)
{
    if (!text) {
        errno = EINVAL;
        return nullptr;
    }
    auto *s = static_cast<qn_xml_string_context_t *>(
        mempool_zalloc(pool(), sizeof(qn_xml_string_context_t)));
    if (!s)
        return nullptr;
    s->buff = mempool_strdup(pool(), text);
    if (!s->buff) {
        mempool_free(pool(), s);
        errno = ENOMEM;
        return nullptr;
    }
    s->left = static_cast<int>(std::strlen(s->buff));
    return s;
}

void qn_xml_string_context_free(qn_xml_string_context_t *sctx)
{
    if (!sctx)
        return;
    mempool_free(pool(), sctx->buff);
    mempool_free(pool(), sctx);
}

// With 10 bytes left and a size of 4, successive calls return 4, 4, 2 and 0. Data blocks are not
// null-terminated; the caller must go by the count.
int qn_xml_string_reader(void *input, char *buf, int size)
{
    auto *s = static_cast<qn_xml_string_context_t *>(input);
    if (!s || !buf || size <= 0)
        return 0;
    if (s->left <= 0) {
        buf[0] = '\0';
        return 0;
    }
    int n = s->left < size ? s->left : size;
    std::memcpy(buf, s->buff + s->sofar, static_cast<size_t>(n));
    s->sofar += n;
    s->left -= n;
    return n;
}

void qn_xml_global_init(void)
{
    print_message(stderr, "xml_global_init called\n");
    xmlInitParser();
}

// libxml2 must not be in use anywhere in the process when this runs.
void qn_xml_global_free(void)
{
    print_message(stderr, "xml_global_free called\n");
    xmlCleanupParser();
}

// The caller owns the returned tree. Null comes with errno set.
qn_elem_t *qn_vorn_get_elem_from_raw_xmlinput(const char *text)
{
    if (!text) {
        errno = EINVAL;
        return nullptr;
    }
    qn_xml_ctx_t *ctx = qn_xml_create();
    if (!ctx) {
        errno = ENOMEM;
        return nullptr;
    }
    ctx->include_cdata = 1;
    // The text is pushed from where it lies, in large pieces; no copy.
    quilan::detail::read_text(ctx, text, std::strlen(text), kRawPiece);
    qn_elem_t *root = nullptr;
    // Checked before the root, since a failed parse can leave a partial tree. Parser warnings land
    // in parse_error as well, so they also reject the document.
    if (ctx->parse_error) {
        print_messagef(stderr, "Parse error: %s\n", ctx->parse_error);
        errno = EINVAL;
    } else if (!ctx->elemStack[0].elem) {
        print_message(stderr, "No elements in API request\n");
        errno = EINVAL;
    } else {
        root = ctx->elemStack[0].elem;
        // Detached so that releasing the context does not reach the tree being returned.
        ctx->elemStack[0].elem = nullptr;
    }
    qn_xml_release(ctx);
    return root;
}

}  // extern "C"
