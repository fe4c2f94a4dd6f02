// Socket feeder: pushes a reply body read from a connection through the
// reply parser, block by block, until a byte count or the end of stream.
#include <cerrno>
#include <climits>
#include <cstdio>

#include "platform/ssock.h"
#include "platform/support.h"
#include "reply/attr_guard.h"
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

feed_result xml_parse_bounded(ssock_t *sock, xml_ctx *r, long len, long max_body)
{
    constexpr io_result kTooLarge{io_status::too_large, EFBIG};
    if (max_body > 0 && len > max_body)
        return {0, kTooLarge};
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
    // The end of the stream is the end of a body without a length, and
    // bytes lost of one with a length.
    auto at_end = [len](long long count) {
        return len < 0 || count >= len ? io_result{} : io_result{io_status::end, 0};
    };
    const char *block = nullptr;
    size_t n = 0;
    io_result read = ssock_recv_view(sock, ask(0), &block, &n);
    if (!read.ok() || static_cast<long long>(n) > limit) {
        ssock_read_ahead(sock, 0);
        if (read.ok())
            return {0, kTooLarge};
        return {0, read.status == io_status::end ? at_end(0) : read};
    }
    echo(block, static_cast<ssize_t>(n));
    attr_guard guard(r->max_attributes);
    const bool refused = !guard.scan(block, n);
    xmlParserCtxtPtr parser = push_parser_take(&SAXHandlerStruct, r, block, static_cast<int>(n));
    if (!parser) {
        ssock_read_ahead(sock, 0);
        jv_error(r, "%s", "out of memory");
        r->no_memory = 1;
        return {0, {io_status::no_memory, ENOMEM}};
    }
    r->parserCtxt = parser;
    long long count = static_cast<long long>(n);
    int last = refused ? guard_refuse(parser, guard) : 0;
    bool over = false;
    pending_piece piece;
    auto push = [&] {
        if (piece.size)
            last = guarded_push(parser, guard, piece.at, static_cast<int>(piece.size), 0);
        piece = pending_piece{};
    };
    while (last != XML_ERR_DEEP_NESTED && (len < 0 || count < len)) {
        // What arrived together is pushed before the next receive.
        if (piece.size && ssock_buffered(sock) == 0) {
            push();
            continue;
        }
        read = ssock_recv_view(sock, ask(count), &block, &n);
        if (!read.ok())
            break;
        if (count + static_cast<long long>(n) > limit) {
            over = true;
            break;
        }
        echo(block, static_cast<ssize_t>(n));
        if (piece.size && block != piece.at + piece.size)
            push();
        if (!piece.size)
            piece.at = block;
        piece.size += n;
        count += static_cast<long long>(n);
        if (piece.size >= kPiece)
            push();
    }
    if (last != XML_ERR_DEEP_NESTED)
        push();
    if (last != XML_ERR_DEEP_NESTED)
        xmlParseChunk(parser, nullptr, 0, 1);
    push_parser_give_back(&SAXHandlerStruct, parser);
    r->parserCtxt = nullptr;
    ssock_read_ahead(sock, 0);
    if (over)
        return {0, kTooLarge};
    if (read.status == io_status::end)
        return {1, at_end(count)};
    if (!read.ok())
        return {0, read};
    return {1, {}};
}

bool_t leave_read_errno(const feed_result &f)
{
    const io_status s = f.why.status;
    if (!f.fed && (s == io_status::lost || s == io_status::timed_out || s == io_status::invalid))
        errno = f.why.err;
    return f.fed;
}

}  // namespace quilan::detail

extern "C" {

bool_t xml_parse(ssock_t *sock, xml_ctx *r, int len)
{
    using namespace quilan::detail;
    return leave_read_errno(xml_parse_bounded(sock, r, len, 0));
}

}  // extern "C"
