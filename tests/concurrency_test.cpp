// Many client handles on many threads at once, and multi-host appliance runs
// started from several threads: each call gets its own answer back, and the
// thread sanitizer build finds no race in the client paths.
#include <gtest/gtest.h>
#include <quilan/appliance.h>
#include <quilan/client.h>
#include <quilan/results.h>

#include <atomic>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "client_test_util.h"
#include "appliance_fake.h"
#include "support/serve.h"
#include "support/serve_requests.h"
#include "support/certs.h"
#include "support/peer.h"
#include "support/replies.h"

namespace {

// The tests pick a transport by t % 2 or t % 4, so 8 threads give each of the four transports of
// the quilan-serve test two threads.
constexpr int kThreads = 8;
// Also the connection limit of each scripted peer in the first test, whose scripts answer one
// request per connection.
constexpr int kCalls = 6;

using qn_test::Handle;
using qn_test::start_library;
using Result = qn_test::ElemPtr;

// The text between <tag> and </tag> in s, or "".
std::string between(const std::string &s, const std::string &tag)
{
    // Finds the first pair only: in "<token>3-2</token>" the open tag is at 0, a moves on to 7,
    // the close tag is found at 10, and the result is the 3 characters "3-2".
    const std::string open = "<" + tag + ">", close = "</" + tag + ">";
    size_t a = s.find(open);
    if (a == std::string::npos)
        return "";
    // The close tag is searched for behind the open tag, so an earlier one cannot give a negative
    // length.
    a += open.size();
    size_t b = s.find(close, a);
    return b == std::string::npos ? "" : s.substr(a, b - a);
}

// The reply document of a call that echoes the request's <token>.
std::string echo_doc(const std::string &request)
{
    // The token goes into the reply unescaped, which holds because the callers' tokens are digits
    // and a dash. A request without a token gives an empty echo, which the caller then counts as a
    // wrong answer.
    return "<?xml version='1.0'?><quilan><results status='passed'><echo>" +
           between(request, "token") + "</echo></results></quilan>";
}

// Reads one session request (head and announced payload) and echoes it.
void qlp_echo_script(qn_test::Conn &c)
{
    if (!c.read_request())
        return;
    const std::string doc = echo_doc(c.received());
    c.send(qn_test::qlp_reply(doc));
}

void http_echo_script(qn_test::Conn &c)
{
    if (!c.read_request())
        return;
    const std::string doc = echo_doc(c.received());
    c.send(qn_test::http_reply(doc, "Content-Type: text/xml\r\nConnection: close\r\n"));
}

// Each thread has its own peer and handle and shares only the counter. The token names thread and
// call, such as "3-2" for call 2 of thread 3, so an answer that reached another handle or came
// from an earlier call would not match.
TEST(ManyHandlesOnManyThreads, ScriptedPeersEachAnswerTheirOwnHandle)
{
    start_library();
    std::atomic<int> good{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([t, &good] {
            // Odd threads use the session protocol, even ones HTTP, four of each running side by
            // side.
            const bool qlp = t % 2 == 1;
            qn_test::PeerOptions opt;
            opt.max_connections = kCalls;
            opt.timeout_ms = 5000;
            qn_test::Peer peer(qlp ? qn_test::Peer::Script(qlp_echo_script)
                                   : qn_test::Peer::Script(http_echo_script),
                               opt);
            // Declared after the peer, so the handle is closed before its peer goes away. A thread
            // without a handle adds nothing to good, and the final count then falls short.
            Handle h(qn_server_open("127.0.0.1", 1, 21));
            if (!h)
                return;
            if (qlp) {
                qn_server_set_transport_type(h.get(), QN_SERVER_TRANSPORT_QLP, nullptr);
                qn_server_set_port(h.get(), peer.port());
            } else {
                qn_server_set_transport(h.get(), QN_SERVER_TRANSPORT_HTTP, nullptr, peer.port());
            }
            qn_server_set_admin_user(h.get(), "root", "s3cret");
            for (int i = 0; i < kCalls; ++i) {
                const std::string token = std::to_string(t) + "-" + std::to_string(i);
                // The inputs are name and value pairs ended by a null pointer; token must live
                // until the call returns.
                Result r(qn_server_invoke(h.get(), "echo-api", "token", token.c_str(), nullptr));
                // A missing echo becomes "" before the std::string is built, since a string must
                // not be made from null.
                if (r && qn_results_status(r.get()) &&
                    std::string(qn_child_get_string(r.get(), "echo") ?: "") == token)
                    ++good;
                else
                    ADD_FAILURE() << "thread " << t << " call " << i << ": "
                                  << (r ? qn_results_reason(r.get()) ?: "" : "no result");
            }
        });
    }
    // The joins come before the count is read and before the locals the threads refer to are
    // destroyed.
    for (std::thread &th : threads)
        th.join();
    EXPECT_EQ(good, kThreads * kCalls);
}

TEST(ManyHandlesOnManyThreads, QuilanServeOverEveryTransport)
{
    start_library();
    const qn_test::TestCerts &certs = qn_test::test_certs();
    qn_test::Serve s({"--workers", "4", "--cert", certs.server_cert, "--key", certs.server_key});
    ASSERT_GT(s.port("http"), 0) << s.ports_line();
    std::atomic<int> good{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([t, &s, &certs, &good] {
            Handle h(qn_server_open("127.0.0.1", 1, 21));
            if (!h)
                return;
            // Threads 0 and 4 over HTTP (kept alive on 0), 1 and 5 over
            // HTTPS, 2 and 6 over the session protocol, 3 and 7 over TLS.
            switch (t % 4) {
                case 0:
                case 1: {
                    const bool tls = t % 4 == 1;
                    qn_server_set_transport(
                        h.get(), tls ? QN_SERVER_TRANSPORT_HTTPS : QN_SERVER_TRANSPORT_HTTP,
                        nullptr, s.port(tls ? "https" : "http"));
                    qn_server_set_server_type(h.get(), QN_SERVER_TYPE_TRUVO);
                    qn_server_set_keep_alive(h.get(), t < 4);
                    break;
                }
                default: {
                    const bool tls = t % 4 == 3;
                    qn_server_set_transport_type(
                        h.get(), tls ? QN_SERVER_TRANSPORT_QLPS : QN_SERVER_TRANSPORT_QLP, nullptr);
                    qn_server_set_port(h.get(), s.port(tls ? "qlps" : "qlp"));
                    break;
                }
            }
            if (t % 2 == 1) {
                qn_server_set_ca_certs(h.get(), certs.ca_cert.c_str());
                qn_server_set_server_cert_verification(h.get(), 1);
            }
            qn_server_set_timeout(h.get(), 5);
            qn_server_set_admin_user(h.get(), "admin", "s3cret");
            const std::string vol = "vol_t" + std::to_string(t);
            Result created(qn_server_invoke(h.get(), "volume-create", "volume", vol.c_str(), "size",
                                            "4096", nullptr));
            if (!created || !qn_results_status(created.get())) {
                ADD_FAILURE() << vol << ": "
                              << (created ? qn_results_reason(created.get()) ?: "" : "no result");
                return;
            }
            for (int i = 0; i < kCalls; ++i) {
                Result listed(
                    qn_server_invoke(h.get(), "volume-list", "volume", vol.c_str(), nullptr));
                qn_elem_t *info =
                    listed ? qn_elem_child(qn_elem_child(listed.get(), "volumes"), "volume-info")
                           : nullptr;
                const char *name = qn_child_get_string(info, "name");
                if (name && vol == name)
                    ++good;
                else
                    ADD_FAILURE() << vol << " call " << i << ": "
                                  << (listed ? qn_results_reason(listed.get()) ?: "" : "no result");
            }
        });
    }
    for (std::thread &th : threads)
        th.join();
    EXPECT_EQ(good, kThreads * kCalls);
}

TEST(ManyHandlesOnManyThreads, ApplianceCommandsAgainstQuilanServe)
{
    qn_test::Serve s({"--workers", "4"});
    const int port = s.port("http");
    ASSERT_GT(port, 0) << s.ports_line();
    AuthInfo admin{const_cast<char *>("admin"), const_cast<char *>("s3cret"), nullptr};
    std::atomic<int> good{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([t, port, &admin, &good] {
            const std::string key = "web.thread" + std::to_string(t);
            for (int i = 0; i < kCalls; ++i) {
                const std::string value = std::to_string(t) + "/" + std::to_string(i);
                char got[32] = "";
                const jv_api_error_t set =
                    jv_api_set("127.0.0.1", port, &admin, key.c_str(), value.c_str(), nullptr);
                const jv_api_error_t show =
                    jv_api_show("127.0.0.1", port, &admin, key.c_str(), got, sizeof got, nullptr);
                if (set == JV_API_SUCCESS && show == JV_API_SUCCESS && value == got)
                    ++good;
                else
                    ADD_FAILURE() << key << " call " << i << ": set " << set << ", show " << show
                                  << ", value '" << got << "'";
            }
        });
    }
    for (std::thread &th : threads)
        th.join();
    EXPECT_EQ(good, kThreads * kCalls);
}

// Three runners each do three runs over the same four hosts. A run counts only if all four answers
// are there and stand in the order of the host list, whichever host answered first.
TEST(ManyHandlesOnManyThreads, MultiHostRunsFromSeveralThreads)
{
    using namespace appliance_fake;
    constexpr int kHosts = 4, kRunners = 3, kRounds = 3;
    AuthInfo a = auth();
    qn_test::PeerOptions opt;
    // Each run connects once to each host, so every fake must serve 3 * 3 = 9 connections.
    opt.max_connections = kRunners * kRounds;
    opt.timeout_ms = 5000;
    std::vector<std::unique_ptr<qn_test::Peer>> fakes;
    for (int i = 0; i < kHosts; ++i) {
        const std::string reply =
            passed("<item><attrs name='name'>host" + std::to_string(i) + "</attrs></item>");
        // Filled before the runners start and only read by them, so the vector needs no lock.
        fakes.push_back(std::make_unique<qn_test::Peer>(qn_test::Peer::reply(reply), opt));
    }
    std::atomic<int> good{0};
    std::vector<std::thread> runners;
    for (int r = 0; r < kRunners; ++r) {
        // Captures by reference are valid because the joins come before the end of the scope. The
        // body does not use r, which the loop changes while the runners work.
        runners.emplace_back([&] {
            for (int round = 0; round < kRounds; ++round) {
                // Each run builds its own host list, which frees its tables through delete_table.
                array_ptr hosts(ptrarray_new(delete_table));
                for (int i = 0; i < kHosts; ++i)
                    ptrarray_append(hosts.get(), host_item("127.0.0.1", fakes[i]->port(), &a,
                                                           ("h" + std::to_string(i)).c_str()));
                array_ptr out(jv_api_stats_any_multi(hosts.get(), "<stats/>", 5));
                int seen = 0;
                // No output at all leaves seen at 0, and a short one ends the loop early; both
                // fail the comparison with kHosts.
                for (int i = 0; out && i < kHosts && size_t(i) < ptrarray_size(out.get()); ++i) {
                    auto *entry = static_cast<strtab_t *>(ptrarray_get(out.get(), i));
                    // "result" holds the host's output: one array of item tables.
                    auto *result = static_cast<ptrarray_t *>(strtab_get_ptr(entry, "result"));
                    // Anything but exactly one array holding one item leaves name null, and the
                    // host is not counted.
                    auto *items = result && ptrarray_size(result) == 1
                                      ? static_cast<ptrarray_t *>(ptrarray_get(result, 0))
                                      : nullptr;
                    const char *name =
                        items && ptrarray_size(items) == 1
                            ? strtab_get(static_cast<strtab_t *>(ptrarray_get(items, 0)), "name")
                            : nullptr;
                    // Adds 1 when entry i carries the name host i was scripted to send; null is
                    // tested first because a string cannot be made from it.
                    seen += name && std::string(name) == "host" + std::to_string(i);
                }
                if (seen == kHosts)
                    ++good;
                else
                    ADD_FAILURE() << seen << " of " << kHosts << " hosts answered in order";
            }
        });
    }
    for (std::thread &th : runners)
        th.join();
    EXPECT_EQ(good, kRunners * kRounds);
}

}  // namespace
