// String feeder: pushes a reply held in memory through the reply parser,
// piece by piece straight from the caller's text.
#include <cstring>

#include "reply/attr_guard.h"
#include "reply/reply_internal.h"

namespace {

// Large enough that the XML library's per-push work stays small, small
// enough that its input buffer never holds much of a large reply.
constexpr size_t kPiece = 64 * 1024;

}  // namespace

extern "C" {

int xml_parse_string(const char *buff, xml_ctx *r)
{
    size_t left = buff ? std::strlen(buff) : 0;
    if (left == 0)
        return 1;
    size_t n = left < kPiece ? left : kPiece;
    quilan::detail::attr_guard guard(r->max_attributes);
    const bool refused = !guard.scan(buff, n);
    xmlParserCtxtPtr parser =
        quilan::detail::push_parser_take(&SAXHandlerStruct, r, buff, static_cast<int>(n));
    if (!parser)
        return 0;
    r->parserCtxt = parser;
    buff += n;
    left -= n;
    int last = refused ? quilan::detail::guard_refuse(parser, guard) : 0;
    while (last != XML_ERR_DEEP_NESTED && left > 0) {
        n = left < kPiece ? left : kPiece;
        last = quilan::detail::guarded_push(parser, guard, buff, static_cast<int>(n), 0);
        buff += n;
        left -= n;
    }
    if (last != XML_ERR_DEEP_NESTED)
        xmlParseChunk(parser, nullptr, 0, 1);
    quilan::detail::push_parser_give_back(&SAXHandlerStruct, parser);
    r->parserCtxt = nullptr;
    return 1;
}

}  // extern "C"
