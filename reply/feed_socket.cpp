// Socket feeder: pushes a reply body read from a connection through the
// reply parser, block by block, until a byte count or the end of stream.
#include <cerrno>
#include <cstdio>

#include "platform/ssock.h"
#include "platform/support.h"
#include "reply/reply_internal.h"

namespace {

constexpr size_t kBlock = 8192;

void echo(const char *block, ssize_t n)
{
    if (quilan::detail::xml_debug_level() > 0)
        std::fprintf(stderr, "%.*s", static_cast<int>(n), block);
}

}  // namespace

extern "C" {

bool_t xml_parse(ssock_t *sock, xml_ctx *r, int len)
{
    char buf[kBlock + 1];
    ssize_t n = ssock_read(sock, buf, kBlock);
    if (n <= 0)
        return 0;
    buf[n] = '\0';
    echo(buf, n);
    xmlParserCtxtPtr parser =
        quilan::detail::push_parser_take(&SAXHandlerStruct, r, buf, static_cast<int>(n));
    if (!parser) {
        jv_error(r, "%s", "out of memory");
        return 0;
    }
    r->parserCtxt = parser;
    long long count = n;
    int last = 0;
    while (last != XML_ERR_DEEP_NESTED && (len < 0 || count < len)) {
        n = ssock_read(sock, buf, kBlock);
        if (n <= 0)
            break;
        buf[n] = '\0';
        echo(buf, n);
        last = xmlParseChunk(parser, buf, static_cast<int>(n), 0);
        count += n;
    }
    int read_errno = errno;
    if (last != XML_ERR_DEEP_NESTED)
        xmlParseChunk(parser, nullptr, 0, 1);
    quilan::detail::push_parser_give_back(&SAXHandlerStruct, parser);
    r->parserCtxt = nullptr;
    if (n < 0) {
        errno = read_errno;  // the caller tells a time-out by it
        return 0;
    }
    return 1;
}

}  // extern "C"
