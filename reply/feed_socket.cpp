// Socket feeder: pushes a reply body read from a connection through the
// reply parser, block by block, until a byte count or the end of stream.
#include <cerrno>
#include <climits>
#include <cstdio>

#include "platform/ssock.h"
#include "platform/support.h"
#include "reply/bounded_feed.h"
#include "reply/reply_internal.h"

namespace {

// What each read asks for.
constexpr size_t kBlock = 8192;
// The most the socket layer receives at once for a body of known length,
// and the most bytes pushed to the parser at once: blocks that arrived
// together go to it as one piece.
constexpr size_t kPiece = 64 * 1024;

void echo(const char *block, ssize_t n)
{
    if (quilan::detail::xml_debug_level() > 0)
        std::fprintf(stderr, "%.*s", static_cast<int>(n), block);
}

// The blocks read but not yet pushed: consecutive views into the socket's
// read-ahead, pushed as one piece before the read-ahead is refilled.
struct pending_piece {
    const char *at = nullptr;
    size_t size = 0;
};

}  // namespace

namespace quilan::detail {

bool_t xml_parse_bounded(ssock_t *sock, xml_ctx *r, long len, long max_body)
{
    if (max_body > 0 && len > max_body) {
        errno = EFBIG;
        return 0;
    }
    // A known length within the limit bounds the feed by itself.
    const long long limit = max_body > 0 && len < 0 ? max_body : LLONG_MAX;
    // With a known length the socket layer may receive more than a block at
    // once; the reads never ask past the body, so bytes of a next reply stay
    // in the read-ahead. Read to the end of the stream, it receives a block
    // at a time, so nothing past what was parsed leaves the connection.
    if (len > static_cast<long>(kBlock))
        ssock_read_ahead(sock, kPiece);
    auto ask = [len](long long count) -> size_t {
        if (len <= 0)
            return kBlock;
        const long long left = len - count;
        return left < static_cast<long long>(kBlock) ? static_cast<size_t>(left) : kBlock;
    };
    const char *block = nullptr;
    ssize_t n = ssock_read_view(sock, ask(0), &block);
    if (n <= 0 || n > limit) {
        ssock_read_ahead(sock, 0);
        if (n > limit)
            errno = EFBIG;
        return 0;
    }
    echo(block, n);
    xmlParserCtxtPtr parser = push_parser_take(&SAXHandlerStruct, r, block, static_cast<int>(n));
    if (!parser) {
        ssock_read_ahead(sock, 0);
        jv_error(r, "%s", "out of memory");
        r->no_memory = 1;
        return 0;
    }
    r->parserCtxt = parser;
    long long count = n;
    int last = 0;
    bool over = false;
    pending_piece piece;
    auto push = [&] {
        if (piece.size)
            last = xmlParseChunk(parser, piece.at, static_cast<int>(piece.size), 0);
        piece = pending_piece{};
    };
    while (last != XML_ERR_DEEP_NESTED && (len < 0 || count < len)) {
        // What arrived together is pushed before the next receive.
        if (piece.size && ssock_buffered(sock) == 0) {
            push();
            continue;
        }
        n = ssock_read_view(sock, ask(count), &block);
        if (n <= 0)
            break;
        if (count + n > limit) {
            over = true;
            break;
        }
        echo(block, n);
        if (piece.size && block != piece.at + piece.size)
            push();
        if (!piece.size)
            piece.at = block;
        piece.size += static_cast<size_t>(n);
        count += n;
        if (piece.size >= kPiece)
            push();
    }
    int read_errno = over ? EFBIG : errno;
    if (last != XML_ERR_DEEP_NESTED)
        push();
    if (last != XML_ERR_DEEP_NESTED)
        xmlParseChunk(parser, nullptr, 0, 1);
    push_parser_give_back(&SAXHandlerStruct, parser);
    r->parserCtxt = nullptr;
    ssock_read_ahead(sock, 0);
    if (n < 0 || over) {
        errno = read_errno;  // the caller tells a time-out or the limit by it
        return 0;
    }
    return 1;
}

}  // namespace quilan::detail

extern "C" {

bool_t xml_parse(ssock_t *sock, xml_ctx *r, int len)
{
    return quilan::detail::xml_parse_bounded(sock, r, len, 0);
}

}  // extern "C"
