// The XML writer on a parsed reply tree against pugixml's raw writer,
// libxml2's xmlNodeDump of the same document, and memcpy of the output size.
#include <libxml/parser.h>
#include <libxml/tree.h>

#include <cstring>
#include <pugixml.hpp>
#include <string>

#include "docgen.h"
#include "harness.h"
#include "quilan/elem.h"
#include "quilan/reply.h"
#include "sections.h"

namespace bench {
namespace {

// pugixml's writer into a growing string, as our encoder grows its text.
struct string_writer : pugi::xml_writer {
    std::string out;
    void write(const void *data, size_t size) override
    {
        out.append(static_cast<const char *>(data), size);
    }
};

}  // namespace

void run_write()
{
    const std::string doc = make_reply(20000000);
    xml_ctx *ctx = xml_create();
    xml_parse_string(doc.c_str(), ctx);
    const qn_elem_t *root = ctx->elemStack[0].elem;
    char *compact = qn_elem_encode(root, -1, "");
    const size_t out_len = std::strlen(compact);
    const double mb = static_cast<double>(out_len) / 1e6;
    section("writing the parsed 20 MB reply (" + std::to_string(out_len) + " bytes compact)");

    const double t_memcpy = time_best([&] {
        std::string dst;
        dst.resize(out_len);
        std::memcpy(&dst[0], compact, out_len);
        keep(dst);
    });
    row("memcpy of the output size (limit)", mb / t_memcpy, "MB/s");

    char *text = nullptr;
    const double t_compact = time_best([&] {
        text = qn_elem_encode(root, -1, "");
        keep(text);
        qn_free(text);
    });
    const double t_pretty = time_best([&] {
        text = qn_elem_encode(root, 0, "");
        keep(text);
        qn_free(text);
    });

    pugi::xml_document pdoc;
    pdoc.load_buffer(doc.data(), doc.size());
    const double t_pugi = time_best([&] {
        string_writer w;
        pdoc.save(w, "", pugi::format_raw | pugi::format_no_declaration);
        keep(w.out);
    });

    xmlDocPtr xdoc =
        xmlReadMemory(doc.data(), static_cast<int>(doc.size()), nullptr, nullptr, XML_PARSE_NONET);
    const double t_dump = time_best([&] {
        xmlBufferPtr b = xmlBufferCreate();
        xmlNodeDump(b, xdoc, xmlDocGetRootElement(xdoc), 0, 0);
        keep(b);
        xmlBufferFree(b);
    });

    row("qn_elem_encode compact", mb / t_compact, "MB/s", t_pugi / t_compact, "pugixml raw", 1.5);
    row("qn_elem_encode compact vs xmlNodeDump", mb / t_compact, "MB/s", t_dump / t_compact,
        "xmlNodeDump", 4.0);
    row("qn_elem_encode compact vs memcpy", mb / t_compact, "MB/s", t_memcpy / t_compact, "memcpy");
    row("qn_elem_encode pretty", mb / t_pretty, "MB/s", t_pugi / t_pretty, "pugixml raw");
    row("pugixml save, format_raw (reference)", mb / t_pugi, "MB/s");
    row("libxml2 xmlNodeDump (reference)", mb / t_dump, "MB/s");
    note("MB/s counts the compact output size for every contender");

    xmlFreeDoc(xdoc);
    qn_free(compact);
    xml_release(ctx);
}

}  // namespace bench
