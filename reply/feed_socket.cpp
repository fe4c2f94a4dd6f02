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

constexpr size_t kBlock = 8192;

void echo(const char *block, ssize_t n)
{
    if (quilan::detail::xml_debug_level() > 0)
        std::fprintf(stderr, "%.*s", static_cast<int>(n), block);
}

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
    char buf[kBlock + 1];
    ssize_t n = ssock_read(sock, buf, kBlock);
    if (n <= 0)
        return 0;
    if (n > limit) {
        errno = EFBIG;
        return 0;
    }
    buf[n] = '\0';
    echo(buf, n);
    xmlParserCtxtPtr parser = push_parser_take(&SAXHandlerStruct, r, buf, static_cast<int>(n));
    if (!parser) {
        jv_error(r, "%s", "out of memory");
        return 0;
    }
    r->parserCtxt = parser;
    long long count = n;
    int last = 0;
    bool over = false;
    while (last != XML_ERR_DEEP_NESTED && (len < 0 || count < len)) {
        n = ssock_read(sock, buf, kBlock);
        if (n <= 0)
            break;
        if (count + n > limit) {
            over = true;
            break;
        }
        buf[n] = '\0';
        echo(buf, n);
        last = xmlParseChunk(parser, buf, static_cast<int>(n), 0);
        count += n;
    }
    int read_errno = over ? EFBIG : errno;
    if (last != XML_ERR_DEEP_NESTED)
        xmlParseChunk(parser, nullptr, 0, 1);
    push_parser_give_back(&SAXHandlerStruct, parser);
    r->parserCtxt = nullptr;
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
