// Chunked feeder: pushes a body in chunked transfer coding through the
// reply parser, piece by piece as the chunks arrive; the chunks come from a
// connection or from bytes in memory.
#include <cerrno>
#include <cstdio>
#include <cstring>

#include "http/chunk_read.h"
#include "platform/ssock_feed.h"
#include "platform/support.h"
#include "reply/attr_guard.h"
#include "reply/bounded_feed.h"
#include "reply/reply_internal.h"

namespace {

using quilan::detail::chunk_head_parser;
using quilan::detail::chunk_pieces;
using quilan::detail::chunk_source;

// A chunk is pushed in pieces of at most this size, so that a chunk
// announced at gigabytes costs no more memory than one piece.
constexpr size_t kPiece = 16 * 1024;

mempool_t *pool() { return mempool_default(); }

void echo(const char *piece, size_t n)
{
    if (quilan::detail::xml_debug_level() <= 0)
        return;
    auto *copy = static_cast<char *>(mempool_zalloc(pool(), n + 1));
    if (!copy)
        return;
    std::memcpy(copy, piece, n);
    std::fputs(copy, stderr);
    mempool_free(pool(), copy);
}

using quilan::detail::feed_result;
using quilan::detail::io_result;
using quilan::detail::io_status;

constexpr io_result kTooLarge{io_status::too_large, EFBIG};

// The chunks of a connection. With a largest size, more than max_body
// bytes of the body (size lines, data, CR LF and trailers) fail the read
// that brings them with too_large.
class socket_source final : public chunk_source {
public:
    socket_source(ssock_t *sock, long max_body) : sock_(sock), max_(max_body) {}

    io_result feed(chunk_head_parser &p) override
    {
        counted_lines lines{p, *this};
        io_result r = quilan::detail::ssock_feed(sock_, lines);
        return lines.over ? kTooLarge : r;
    }
    io_result read(char *buf, size_t n, size_t *got) override
    {
        io_result r = quilan::detail::ssock_recv(sock_, buf, n, got);
        return r.ok() && !count(*got) ? kTooLarge : r;
    }

private:
    // The head parser, with every line piece it is fed counted.
    struct counted_lines {
        chunk_head_parser &p;
        socket_source &src;
        bool over = false;
        size_t room() const { return p.room(); }
        bool feed(const char *data, size_t n, size_t *used)
        {
            if (!src.count(n)) {
                over = true;
                *used = n;
                return true;
            }
            return p.feed(data, n, used);
        }
    };

    bool count(size_t n)
    {
        received_ += n;
        return max_ <= 0 || received_ <= static_cast<unsigned long>(max_);
    }

    ssock_t *sock_;
    long max_;
    unsigned long received_ = 0;
};

// Pushes the chunked body of src through the reply parser.
feed_result parse_chunks(chunk_source &src, xml_ctx *r)
{
    chunk_pieces pieces(src);
    quilan::detail::attr_guard guard(r->max_attributes);
    xmlParserCtxtPtr parser = nullptr;
    char buf[kPiece];
    size_t size = 0;
    io_result read;
    while ((read = pieces.next(buf, sizeof buf, &size)).ok() && size > 0) {
        echo(buf, size);
        if (!parser) {
            const bool refused = !guard.scan(buf, size);
            parser =
                quilan::detail::push_parser_new(&SAXHandlerStruct, r, buf, static_cast<int>(size));
            if (!parser) {
                jv_error(r, "%s", "out of memory");
                r->no_memory = 1;
                return {0, {io_status::no_memory, ENOMEM}};
            }
            r->parserCtxt = parser;
            if (!refused)
                continue;
            quilan::detail::guard_refuse(parser, guard);
            quilan::detail::push_parser_free(parser);
            r->parserCtxt = nullptr;
            return {0, {}};
        }
        if (quilan::detail::guarded_push(parser, guard, buf, static_cast<int>(size), 0) ==
            XML_ERR_DEEP_NESTED) {
            quilan::detail::push_parser_free(parser);
            r->parserCtxt = nullptr;
            return {0, {}};
        }
    }
    int last = 0;
    if (parser) {
        // A body of one piece is parsed here, so the limit can stop it here.
        last = xmlParseChunk(parser, nullptr, 0, 1);
        quilan::detail::push_parser_free(parser);
        r->parserCtxt = nullptr;
    }
    // A read that failed with an error number fails the feed; the end of
    // the bytes and a broken framing leave it to the parser's view.
    if (!read.ok() && read.err != 0)
        return {0, read};
    return {last != XML_ERR_DEEP_NESTED, read};
}

}  // namespace

namespace quilan::detail {

bool_t xml_parse_chunked_bytes(const char *data, size_t size, xml_ctx *r)
{
    memory_chunks chunks(data, size);
    return parse_chunks(chunks, r).fed;
}

feed_result xml_parse_chunked_bounded(ssock_t *sock, xml_ctx *r, long max_body)
{
    socket_source src(sock, max_body);
    return parse_chunks(src, r);
}

}  // namespace quilan::detail

extern "C" {

bool_t xml_parse_chunked_encoding(ssock_t *sock, xml_ctx *r)
{
    using namespace quilan::detail;
    return leave_read_errno(xml_parse_chunked_bounded(sock, r, 0));
}

}  // extern "C"
