// Server dispatch: vorn_execute of a 1 KB request on one thread and on
// several, against a bare libxml2 push parse of the same bytes.
#include <libxml/parser.h>

#include <atomic>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "empty_sax.h"
#include "harness.h"
#include "platform/support.h"
#include "quilan/server.h"
#include "sections.h"

namespace bench {
namespace {

constexpr const char *kNs = "http://bench.test/ns";

// Echoes the volume and size and adds a fixed state, so a call exercises both reading and building
// of elements. A missing size is returned as 0.
void volume_create(vorn_t *, qn_elem_t *in, qn_elem_t *out)
{
    qn_child_add_string(out, "volume", qn_child_get_string(in, "volume"));
    qn_child_add_string(out, "state", "online");
    qn_child_add_uint64(out, "size", qn_child_get_uint64(in, "size", 0));
}

// Admits every call without looking at its arguments, which keeps the access check's share of the
// measured time negligible.
uint32_t allow_all(const char *, const char *, void *, char *) { return 0; }

vorn_apielement_t schema[] = {{"volume", "string", VORN_F_NONEMPTY, V_PLAIN},
                              {"size", "integer", VORN_F_INTEGER | VORN_F_VALIDATE, V_PLAIN},
                              {"aggregate", "string", 0, V_PLAIN},
                              {"language", "string", VORN_F_OPTIONAL, V_PLAIN},
                              {"comment", "string", VORN_F_OPTIONAL, V_PLAIN},
                              {"options", "string", VORN_F_OPTIONAL, V_PLAIN},
                              {"state", "string", VORN_F_OUTPUT, V_PLAIN},
                              {nullptr, nullptr, 0, V_PLAIN}};

vorn_apilist_t apis[] = {{kNs, "volume-create", volume_create, "none", VORN_storage, 0, schema},
                         {nullptr, nullptr, nullptr, nullptr, VORN_morbel, 0, nullptr}};

std::string request_1k()
{
    std::string body = "<volume-create><volume>vol_data_0001</volume><size>1073741824</size>"
                       "<aggregate>aggr0</aggregate><language>en_US</language><options>";
    // Pads the options to bring the request to about 1 KB. The body is 131 bytes before the loop
    // and each piece adds 60, so twelve pieces bring it to 851.
    while (body.size() < 850)
        body += "nosnap=on,minra=off,guarantee=volume,fractional_reserve=100;";
    body += "</options><comment>bench &amp; test volume</comment></volume-create>";
    return "<?xml version='1.0' encoding='utf-8' ?>\n"
           "<!DOCTYPE quilan SYSTEM 'file:/etc/quilan_dorvan.dtd'>\n<quilan version='1.0'>" +
           body + "</quilan>";
}

// Creates and frees a parser for each document, so that cost is part of the baseline.
void bare_parse(const std::string &doc)
{
    xmlSAXHandler h = empty_sax_handler();
    xmlParserCtxtPtr p = xmlCreatePushParserCtxt(&h, nullptr, nullptr, 0, nullptr);
    xmlCtxtUseOptions(p, XML_PARSE_NONET);
    xmlParseChunk(p, doc.data(), static_cast<int>(doc.size()), 1);
    // xmlFreeParserCtxt does not free a document the parser built, so it has to go first, while p
    // is still valid.
    if (p->myDoc)
        xmlFreeDoc(p->myDoc);
    xmlFreeParserCtxt(p);
}

// Calls per second of fn on `threads` threads for about `seconds`.
template <typename Fn> double rate(int threads, double seconds, Fn fn)
{
    std::atomic<bool> go{false}, stop{false};
    std::atomic<long> total{0};
    std::vector<std::thread> pool;
    for (int t = 0; t < threads; ++t)
        pool.emplace_back([&] {
            for (int i = 0; i < 200; ++i)
                fn();  // warm-up
            // Holds the warmed-up threads back until the clock has started.
            while (!go.load())
                std::this_thread::yield();
            long n = 0;
            // Relaxed order is enough because the flag guards no other data. Counting in the local
            // n keeps the threads from contending for total inside the loop.
            while (!stop.load(std::memory_order_relaxed)) {
                fn();
                ++n;
            }
            total += n;
        });
    const double t0 = now();
    go = true;
    while (now() - t0 < seconds)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    stop = true;
    // Measured rather than taken from seconds, because the sleep above can overshoot by 10 ms or
    // more.
    const double elapsed = now() - t0;
    for (auto &th : pool)
        th.join();
    // total is complete only after the joins, since each thread adds its count as it ends.
    return static_cast<double>(total.load()) / elapsed;
}

}  // namespace

void run_dispatch()
{
    const std::string req = request_1k();
    section("server dispatch, " + std::to_string(req.size()) + "-byte request");
    vorn_server_t *server =
        vorn_server_new(kNs, "file:/etc/quilan_dorvan.dtd", allow_all, nullptr, 1, 0);
    vorn_add_handler_array(server, apis, nullptr);
    vorn_set_logger_flags(server, 0);
    char *probe = vorn_execute(server, "bench", req.c_str(), "127.0.0.1");
    if (!probe || !std::strstr(probe, "status=\"passed\"")) {
        note(std::string("request failed: ") + (probe ? probe : "(null)"));
        mempool_free(mempool_default(), probe);
        vorn_server_free(server);
        return;
    }
    mempool_free(mempool_default(), probe);
    auto call = [&] {
        char *r = vorn_execute(server, "bench", req.c_str(), "127.0.0.1");
        mempool_free(mempool_default(), r);
    };
    const double bare1 = rate(1, 1.0, [&] { bare_parse(req); });
    const double one = rate(1, 1.0, call);
    row("libxml2 push parse incl. parser creation", bare1, "calls/s");
    row("vorn_execute, 1 thread", one, "calls/s", one / bare1, "bare parse", 0.5);
    const int hw = static_cast<int>(std::thread::hardware_concurrency());
    for (int threads : {2, 4, 8}) {
        if (threads > hw)
            break;
        const double many = rate(threads, 1.0, call);
        row("vorn_execute, " + std::to_string(threads) + " threads", many, "calls/s",
            many / (one * threads), "linear scaling", threads == 4 ? 0.8 : 0);
    }
    if (hw >= 4) {
        const double bare4 = rate(4, 1.0, [&] { bare_parse(req); });
        row("bare parse, 4 threads (scaling of the floor)", bare4, "calls/s", bare4 / (bare1 * 4),
            "linear scaling");
    }
    vorn_server_free(server);
}

}  // namespace bench
