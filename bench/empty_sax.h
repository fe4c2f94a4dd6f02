// The floor of the parse figures: the XML library's push parser with a
// handler of the reply parser's first (non-namespace) form whose element
// and text callbacks do nothing.
#ifndef QUILAN_BENCH_EMPTY_SAX_H
#define QUILAN_BENCH_EMPTY_SAX_H

#include <cstring>

#include <libxml/parser.h>

namespace bench {

inline xmlSAXHandler empty_sax_handler()
{
    xmlSAXHandler h;
    std::memset(&h, 0, sizeof h);
    h.startElement = [](void *, const xmlChar *, const xmlChar **) {};
    h.endElement = [](void *, const xmlChar *) {};
    h.characters = [](void *, const xmlChar *, int) {};
    h.initialized = 1;
    return h;
}

}  // namespace bench

#endif
