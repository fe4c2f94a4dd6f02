// String feeder: pushes a reply held in memory through the reply parser in
// pieces of at most 1024 bytes.
#include <cstring>

#include "reply/reply_internal.h"

namespace {

constexpr size_t kPiece = 1024;

}  // namespace

extern "C" {

QN_EXPORT int xml_parse_string(const char *buff, xml_ctx *r)
{
    size_t left = buff ? std::strlen(buff) : 0;
    if (left == 0)
        return 1;
    char piece[kPiece + 1];
    size_t n = left < kPiece ? left : kPiece;
    std::memcpy(piece, buff, n);
    piece[n] = '\0';
    xmlParserCtxtPtr parser =
        quilan::reply::push_parser_new(&SAXHandlerStruct, r, piece, static_cast<int>(n));
    if (!parser)
        return 0;
    r->parserCtxt = parser;
    buff += n;
    left -= n;
    int last = 0;
    while (last != XML_ERR_DEEP_NESTED && left > 0) {
        n = left < kPiece ? left : kPiece;
        std::memcpy(piece, buff, n);
        piece[n] = '\0';
        last = xmlParseChunk(parser, piece, static_cast<int>(n), 0);
        buff += n;
        left -= n;
    }
    if (last != XML_ERR_DEEP_NESTED)
        xmlParseChunk(parser, nullptr, 0, 1);
    quilan::reply::push_parser_free(parser);
    r->parserCtxt = nullptr;
    return 1;
}

}  // extern "C"
