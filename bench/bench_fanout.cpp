// Multi-host runs: the wall time of one run over 1, 100 and 1,000 hosts
// whose appliance answers at once or after 100 ms, all on one loopback
// peer that serves every connection at the same time. A run whose hosts
// wait on the network should take about one host's time.
#include <pthread.h>

#include <algorithm>
#include <cstdio>
#include <string>
#include <vector>

#include "appliance/jv_internal.h"
#include "harness.h"
#include "sections.h"
#include "support/fanout_peer.h"

namespace bench {
namespace {

const std::string kDoc =
    "<?xml version='1.0'?><quilan><results status='passed'><value>v</value></results></quilan>";

std::string reply()
{
    return "HTTP/1.0 200 OK\r\nContent-Length: " + std::to_string(kDoc.size()) + "\r\n\r\n" + kDoc;
}

void delete_table(void *t) { strtab_delete(static_cast<strtab_t *>(t)); }

// Milliseconds of one run over n hosts answering after delay_ms; -1 when a
// host did not pass.
double one_run(int n, int delay_ms)
{
    qn_test::FanoutPeer peer(reply(), delay_ms, n, 10000);
    AuthInfo auth{const_cast<char *>("admin"), const_cast<char *>("s3cret"), nullptr};
    ptrarray_t *hosts = ptrarray_new(delete_table);
    for (int i = 0; i < n; ++i) {
        strtab_t *t = strtab_new();
        strtab_add(t, "host", "127.0.0.1");
        strtab_add_num(t, "port", peer.port());
        strtab_add_ptr(t, "auth", &auth);
        ptrarray_append(hosts, t);
    }
    const double t0 = now();
    xml_ctx **ctxs = xml_run_multi(hosts, "<show><key name='k'/></show>", 10);
    const double ms = (now() - t0) * 1000;
    bool all_passed = ctxs != nullptr;
    for (int i = 0; ctxs && i < n; ++i) {
        all_passed = all_passed && ctxs[i]->api_error == JV_API_SUCCESS;
        xml_release(ctxs[i]);
    }
    free(ctxs);
    ptrarray_delete(hosts);
    return all_passed ? ms : -1;
}

// Milliseconds to start 1,000 threads that do nothing and join them: what
// a thread per host costs before any host is asked.
double bare_threads()
{
    std::vector<pthread_t> ids(1000);
    const double t0 = now();
    for (pthread_t &id : ids)
        pthread_create(
            &id, nullptr, [](void *) -> void * { return nullptr; }, nullptr);
    for (pthread_t id : ids)
        pthread_join(id, nullptr);
    return (now() - t0) * 1000;
}

}  // namespace

void run_fanout()
{
    section("multi-host runs (wall time of one run; lower is better)");
    const long files = qn_test::raise_open_files(4096);
    note("open-file limit " + std::to_string(files));
    char bare[96];
    std::snprintf(bare, sizeof bare, "1000 bare threads started and joined: %.1f ms",
                  bare_threads());
    note(bare);
    for (int delay : {0, 100}) {
        for (int n : {1, 100, 1000}) {
            // The median of nine runs: the spread of one is mostly the
            // scheduler's.
            std::vector<double> runs;
            for (int r = 0; r < 9; ++r)
                runs.push_back(one_run(n, delay));
            std::sort(runs.begin(), runs.end());
            char name[64];
            std::snprintf(name, sizeof name, "%4d hosts, answer after %3d ms", n, delay);
            char line[160];
            std::snprintf(line, sizeof line, "%-36s median %8.1f ms  (min %.1f, max %.1f)", name,
                          runs[4], runs[0], runs[8]);
            note(line);
        }
    }
}

}  // namespace bench
