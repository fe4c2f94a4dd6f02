// Reply parsing and the XML reader against a bare libxml2 SAX push parse and
// pugixml, on the same generated documents.
#include <libxml/parser.h>

#include <cstdlib>
#include <cstring>
#include <memory>
#include <pugixml.hpp>
#include <string>
#include <vector>

#include "empty_sax.h"
#include "docgen.h"
#include "harness.h"
#include "lean_tree.h"
#include "loopback.h"
#include "platform/ssock.h"
#include "quilan/reply.h"
#include "quilan/xmlreader.h"
#include "sections.h"
#include "tree_bytes.h"

namespace bench {
namespace {

// The floor: the XML library's push parser, handler of the same first
// (non-namespace) form as the reply parser's, every callback empty.
void raw_sax(const std::string &doc, size_t chunk)
{
    xmlSAXHandler h = empty_sax_handler();
    // The first piece goes in when the parser is created and the loop below carries on from there.
    // A 200000-byte document with a chunk of 65536 is fed as three pieces of 65536 and a last one
    // of 3392.
    const size_t first = doc.size() < chunk ? doc.size() : chunk;
    xmlParserCtxtPtr p =
        xmlCreatePushParserCtxt(&h, nullptr, doc.data(), static_cast<int>(first), nullptr);
    for (size_t at = first; at < doc.size(); at += chunk) {
        const size_t n = doc.size() - at < chunk ? doc.size() - at : chunk;
        xmlParseChunk(p, doc.data() + at, static_cast<int>(n), 0);
    }
    // An empty piece with the terminate flag set ends the document. Without it the parser would
    // still be waiting for more input.
    xmlParseChunk(p, nullptr, 0, 1);
    // xmlFreeParserCtxt leaves the document alone, so one that was built has to be freed first,
    // while the context still points to it.
    if (p->myDoc)
        xmlFreeDoc(p->myDoc);
    xmlFreeParserCtxt(p);
}

// Carries a reply context from the untimed set-up call through the timed one to the untimed
// clean-up. There is no destructor: each xml_create must be paired with a reset(), or the next
// set-up overwrites the pointer and the tree is lost.
struct parsed {
    xml_ctx *ctx = nullptr;
    void reset()
    {
        xml_release(ctx);
        ctx = nullptr;
    }
};

void one_size(size_t bytes, bool with_pugi)
{
    const std::string doc = make_reply(bytes);
    const double mb = static_cast<double>(doc.size()) / 1e6;
    section("reply parsing, " + std::to_string(doc.size() / 1000000) + " MB, " +
            std::to_string(reply_elements(doc)) + " elements");
    const double budget = bytes > 50000000 ? 2.0 : 1.0;

    const double t_floor = time_best([&] { raw_sax(doc, 65536); }, budget);
    row("libxml2 SAX push, empty callbacks (floor)", mb / t_floor, "MB/s");

    // Each contender is timed in turn with the floor, call for call, and
    // its ratio is to the floor of that same stretch: the speed of this
    // shared VM drifts within a run by more than the figures differ.
    const auto floor_call = [&] { raw_sax(doc, 65536); };
    const double target = bytes >= 20000000 ? 0.8 : 0;

    lean_tree lean;
    for (size_t piece : {size_t(8192), size_t(65536)}) {
        const times_in_turn t = time_best_in_turn(
            floor_call, [] {}, [&] { lean.parse(doc, piece); }, [] {}, budget);
        row("lean tree builder (bench), " + std::to_string(piece / 1024) + " KiB pieces",
            mb / t.measured, "MB/s", t.reference / t.measured, "floor");
    }
    lean_tree pooled(true);
    const times_in_turn t_pooled = time_best_in_turn(
        floor_call, [&] { pooled.release(); }, [&] { pooled.parse(doc, 65536); },
        [&] { pooled.release(); }, budget);
    row("lean tree builder, blocks from the pool, 64 KiB", mb / t_pooled.measured, "MB/s",
        t_pooled.reference / t_pooled.measured, "floor");

    parsed out;
    const times_in_turn t_string = time_best_in_turn(
        floor_call, [&] { out.ctx = xml_create(); },
        [&] { xml_parse_string(doc.c_str(), out.ctx); }, [&] { out.reset(); }, budget);
    row("xml_parse_string", mb / t_string.measured, "MB/s", t_string.reference / t_string.measured,
        "floor", target);
    const double elements = static_cast<double>(reply_elements(doc));
    double ours_per_element = 0;
    {
        out.ctx = xml_create();
        xml_parse_string(doc.c_str(), out.ctx);
        size_t payload = 0;
        const qn_elem_t *root = out.ctx->elemStack[0].elem;
        ours_per_element = root ? static_cast<double>(tree_bytes(root, &payload)) / elements : 0;
        out.reset();
    }

    int client = -1, server = -1;
    std::unique_ptr<body_sender> sender;
    ssock_t *sock = nullptr;
    const times_in_turn t_sock = time_best_in_turn(
        floor_call,
        [&] {
            out.ctx = xml_create();
            if (!tcp_pair(&client, &server))
                std::abort();
            sock = ssock_new_fd(client, 10000);
            sender = std::make_unique<body_sender>(server, doc);
        },
        [&] { xml_parse(sock, out.ctx, static_cast<int>(doc.size())); },
        [&] {
            sender.reset();
            ssock_delete(sock);
            out.reset();
        },
        budget);
    row("xml_parse from a loopback socket", mb / t_sock.measured, "MB/s",
        t_sock.reference / t_sock.measured, "floor", bytes == 20000000 ? 0.75 : 0);

    qn_elem_t *tree = nullptr;
    const times_in_turn t_reader = time_best_in_turn(
        floor_call, [] {}, [&] { tree = qn_vorn_get_elem_from_raw_xmlinput(doc.c_str()); },
        [&] {
            qn_elem_free(tree);
            tree = nullptr;
        },
        budget);
    row("qn_vorn_get_elem_from_raw_xmlinput", mb / t_reader.measured, "MB/s",
        t_reader.reference / t_reader.measured, "floor", target);

    if (with_pugi) {
        pugi::xml_document pdoc;
        const times_in_turn t_pugi = time_best_in_turn(
            floor_call, [] {}, [&] { pdoc.load_buffer(doc.data(), doc.size()); },
            [&] { pdoc.reset(); }, budget);
        row("pugixml load_buffer (reference)", mb / t_pugi.measured, "MB/s",
            t_pugi.reference / t_pugi.measured, "floor");
        pdoc.load_buffer(doc.data(), doc.size());
        const double pugi_per_element = static_cast<double>(pugi_bytes()) / elements;
        pdoc.reset();
        row("pugixml tree bytes per element (its allocation hooks)", pugi_per_element, "B");
        // Lower is better here: the ratio is ours over pugixml's.
        row("xml_parse_string tree bytes per element (lower is better)", ours_per_element, "B",
            ours_per_element / pugi_per_element, "pugixml");
    }
}

}  // namespace

void run_parse()
{
    // QN_BENCH_MB="20" limits the sizes (for profiling runs).
    std::vector<size_t> sizes{1000000ul, 20000000ul, 100000000ul};
    if (const char *mb = std::getenv("QN_BENCH_MB"))
        sizes = {static_cast<size_t>(std::atol(mb)) * 1000000ul};
    pugi_count_memory();
    for (size_t bytes : sizes)
        one_size(bytes, true);
    note("parse times exclude freeing the tree (for every contender); best of repeats");
}

}  // namespace bench
