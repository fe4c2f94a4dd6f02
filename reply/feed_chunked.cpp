// Chunked feeder: pushes a body in chunked transfer coding through the
// reply parser, one chunk per push; the chunks come from a connection or
// from bytes in memory.
#include <cerrno>
#include <cstdio>
#include <cstring>

#include "http/chunk_read.h"
#include "platform/support.h"
#include "reply/reply_internal.h"

namespace {

mempool_t *pool() { return mempool_default(); }

void echo(const char *chunk, size_t n)
{
    if (quilan::detail::xml_debug_level() <= 0)
        return;
    auto *copy = static_cast<char *>(mempool_zalloc(pool(), n + 1));
    if (!copy)
        return;
    std::memcpy(copy, chunk, n);
    std::fputs(copy, stderr);
    mempool_free(pool(), copy);
}

// Pushes the chunks that next_chunk(&chunk, &size) gives (as
// http_read_chunk) through the reply parser.
template <class Chunks>
bool_t parse_chunks(Chunks &&next_chunk, xml_ctx *r)
{
    xmlParserCtxtPtr parser = nullptr;
    char *chunk = nullptr;
    size_t size = 0;
    bool_t ok;
    // errno is cleared so that a failed read tells its own cause.
    while ((errno = 0, ok = next_chunk(&chunk, &size)) != 0) {
        if (size == 0) {
            mempool_free(pool(), chunk);
            break;
        }
        echo(chunk, size);
        if (!parser) {
            parser = quilan::detail::push_parser_new(&SAXHandlerStruct, r, chunk,
                                                    static_cast<int>(size));
            if (!parser) {
                jv_error(r, "%s", "out of memory");
                mempool_free(pool(), chunk);
                return 0;
            }
            r->parserCtxt = parser;
        } else if (xmlParseChunk(parser, chunk, static_cast<int>(size), 0) ==
                   XML_ERR_DEEP_NESTED) {
            mempool_free(pool(), chunk);
            quilan::detail::push_parser_free(parser);
            r->parserCtxt = nullptr;
            return 0;
        }
        mempool_free(pool(), chunk);
        chunk = nullptr;
    }
    int read_errno = errno;
    int last = 0;
    if (parser) {
        // A body of one chunk is parsed here, so the limit can stop it here.
        last = xmlParseChunk(parser, nullptr, 0, 1);
        quilan::detail::push_parser_free(parser);
        r->parserCtxt = nullptr;
    }
    if (!ok && read_errno != 0) {
        errno = read_errno;
        return 0;
    }
    return last != XML_ERR_DEEP_NESTED;
}

}  // namespace

namespace quilan::detail {

bool_t xml_parse_chunked_bytes(const char *data, size_t size, xml_ctx *r)
{
    memory_chunks chunks(data, size);
    return parse_chunks([&](char **chunk, size_t *n) { return read_chunk(chunks, chunk, n); }, r);
}

}  // namespace quilan::detail

extern "C" {

bool_t xml_parse_chunked_encoding(ssock_t *sock, xml_ctx *r)
{
    return parse_chunks(
        [sock](char **chunk, size_t *n) { return http_read_chunk(sock, chunk, n); }, r);
}

}  // extern "C"
