// Where quilan-serve runs a call cannot be steered by its clients: only
// documents whose every call is of fixed cost may run on a loop, however
// they are dressed up; and after the cheap calls and refused calls that a
// client might send to make a kind of call look quick, a full volume-list
// still goes to a worker, and calls on other connections of the same (only)
// loop stay fast meanwhile.
#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>

#include "serve_client.h"
#include "tools/serve/bounded_calls.h"

namespace {

using namespace qn_test;
using namespace serve_client;

// A full list takes about half a second to build here (with fewer
// volumes in sanitized builds, which run far slower); a call on the loop
// meanwhile is answered in milliseconds.
constexpr int kVolumes = QN_TSAN ? 50000 : QN_ASAN ? 150000 : 800000;
constexpr int64_t kProbeBoundMs = 150;

struct list_run {
    int64_t first_byte_ms = -1;  // until the answer began: what building it took
    bool whole = false;
    int64_t slowest_probe_ms = -1;
    int probes = 0;
};

// Sends `request` on a fresh connection to port and reads the answer to
// its end, while server-version calls on other connections are timed.
list_run list_beside_probes(int port, int probe_port, const std::string &request, bool qlp)
{
    list_run r;
    std::atomic<bool> done{false};
    std::thread lister([&] {
        const int64_t start = now_ms();
        int fd = connect_to(port);
        std::string got;
        if (fd >= 0 && send_all(fd, request)) {
            pollfd p{fd, POLLIN, 0};
            if (poll(&p, 1, 20000) == 1)
                r.first_byte_ms = now_ms() - start;
            if (qlp) {
                got = read_to_eof(fd);
                int status = 0;
                std::string doc;
                r.whole = parse_qlp_reply(got, &status, &doc) && status == 200 &&
                          doc.find("<records>" + std::to_string(kVolumes) + "</records>") !=
                              std::string::npos;
            } else {
                http_answer a = read_answer(fd, start + 20000);
                r.whole = a.status == 200 && a.whole &&
                          a.body.find("<records>" + std::to_string(kVolumes) + "</records>") !=
                              std::string::npos;
            }
        }
        if (fd >= 0)
            close(fd);
        done = true;
    });
    while (!done) {
        const int64_t took = timed_version_call(probe_port);
        if (took < 0) {
            r.slowest_probe_ms = INT64_MAX;
            break;
        }
        r.slowest_probe_ms = std::max(r.slowest_probe_ms, took);
        ++r.probes;
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    lister.join();
    return r;
}

TEST(ServePlacement, OnlyDocumentsOfFixedCostCallsRunOnALoop)
{
    std::string many;
    for (int i = 0; i < 300; ++i)
        many += "<server-version/>";
    const struct {
        const char *what;
        std::string document;
        bool on_loop;
    } cases[] = {
        {"server-version", api_doc("<server-version/>"), true},
        {"two of them", api_doc("<server-version/><server-version></server-version>"), true},
        {"no call", "<quilan/>", true},
        {"quoted brackets",
         "<!-- c --><?xml version='1.0'?><quilan a='>'>"
         "<server-version x=\"<volume-list/>\"/></quilan>",
         true},
        {"bytes after the root", "<quilan><server-version/></quilan><volume-list/>", true},
        {"a list", api_doc("<volume-list/>"), false},
        {"a list after server-version", api_doc("<server-version/><volume-list/>"), false},
        {"a one-volume list", api_doc("<volume-list><volume>v</volume></volume-list>"), false},
        {"a prefix", api_doc("<a:server-version/>"), false},
        {"an instruction holding '>'", "<?pi > <server-version/> ?><quilan><volume-list/></quilan>",
         false},
        {"an internal subset",
         "<!DOCTYPE quilan [<!ENTITY e '<volume-list/>'>]><quilan>&e;</quilan>", false},
        {"a comment inside", api_doc("<server-version/><!-- x --><volume-list/>"), false},
        {"a section inside", api_doc("<![CDATA[x]]><server-version/>"), false},
        {"unterminated", "<quilan><server-version/>", false},
        {"an end tag first", "</quilan><server-version/>", false},
        {"beyond 4 KiB", api_doc(many), false},
    };
    for (const auto &c : cases)
        EXPECT_EQ(serve::runs_on_loop(c.document), c.on_loop) << c.what;
}

TEST(ServePlacement, CheapAndRefusedCallsDoNotPutAFullListOnTheLoop)
{
    qn_test::Serve s({"--loops", "1", "--workers", "2", "--populate", std::to_string(kVolumes)});
    const int http = s.port("http"), qlp = s.port("qlp");
    ASSERT_GT(http, 0) << s.ports_line();
    const std::string full = api_doc("<volume-list/>");

    // Forty one-volume lists on a kept connection...
    int fd = connect_to(http);
    ASSERT_GE(fd, 0);
    const std::string one = raw_post(
        kDorvanPath, api_doc("<volume-list><volume>vol0000001</volume></volume-list>"), "");
    for (int i = 0; i < 40; ++i) {
        ASSERT_TRUE(send_all(fd, one));
        ASSERT_EQ(read_answer(fd, now_ms() + 10000).status, 200) << i;
    }
    close(fd);
    // ...and full lists over the session protocol with a wrong password.
    for (int i = 0; i < 3; ++i)
        ASSERT_EQ(send_and_read(qlp, qlp_request("admin", "wrong", full)), "BRELIX-D/1.0 401\r\n");

    const struct {
        const char *name;
        int port;
        std::string request;
        bool qlp;
    } lists[] = {
        {"HTTP", http, raw_post(kDorvanPath, full, ""), false},
        {"QLP", qlp, qlp_request("admin", "s3cret", full), true},
    };
    for (const auto &l : lists) {
        const list_run r = list_beside_probes(l.port, http, l.request, l.qlp);
        std::printf("%s full list of %d volumes: first byte after %lld ms; %d probes, slowest "
                    "%lld ms\n",
                    l.name, kVolumes, static_cast<long long>(r.first_byte_ms), r.probes,
                    static_cast<long long>(r.slowest_probe_ms));
        EXPECT_TRUE(r.whole) << l.name;
        // The list must take long enough for a stall of the loop to show.
        EXPECT_GT(r.first_byte_ms, 2 * kProbeBoundMs) << l.name;
        EXPECT_GE(r.probes, 1) << l.name;
        EXPECT_LT(r.slowest_probe_ms, kProbeBoundMs) << l.name << ": the loop stalled";
    }
}

}  // namespace
