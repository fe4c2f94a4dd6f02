// Hostile servers on loopback against the API client (HTTP, HTTPS, QLP,
// QLP-S) and the appliance client: peers that close mid-reply, send garbage,
// endless or oversized data, dribble, never answer, present a certificate for
// another name or do not speak TLS at all.
// Every call must end within the handle's time-out (1 s here) with a failed
// result; the sanitizer build checks that nothing leaks on these paths.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "client_test_util.h"
#include "quilan/appliance.h"
#include "quilan/client.h"
#include "quilan/elem.h"
#include "quilan/platform.h"
#include "quilan/results.h"
#include "support/certs.h"
#include "support/peer.h"
#include "appliance_fake.h"
#include "support/clock.h"
#include "support/replies.h"

namespace {

using qn_test::Conn;
using qn_test::ms_since;
using qn_test::now_ms;
using qn_test::Peer;
using qn_test::PeerOptions;

// The handle's time-out, and how long past it a call may take to come back
// (generous for sanitizer builds on a loaded machine).
constexpr int kTimeoutS = 1;
constexpr long kSlackMs = 1500;

const std::string kDoc = "<?xml version='1.0' encoding='utf-8'?><quilan><results "
                         "status='passed'><n>7</n></results></quilan>";

PeerOptions peer_options(int timeout_ms = 3000)
{
    PeerOptions o;
    o.timeout_ms = timeout_ms;
    return o;
}

// Reads the request, then waits for the client to give up and close.
void never_answer(Conn &c)
{
    c.read_request();
    c.read_to_eof();
}

// Sends one byte at a time, each after a pause longer than the client's
// time-out (the peer's own read time-out is the pause), until the client
// hangs up or the bytes run out.
void dribble(Conn &c, const std::string &bytes)
{
    for (char ch : bytes) {
        if (!c.send(std::string(1, ch)))
            return;
        if (c.read_to_eof())
            return;  // the client closed during the pause
    }
}

std::string big_header_line()
{
    return qn_test::http_head("X-Filler: " + std::string(10u << 20, 'a') + "\r\n");
}

using qn_test::Library;

// ---- API client over HTTP and HTTPS ---------------------------------------

using Outcome = qn_test::CallOutcome;

Outcome call(qn_server_t *s)
{
    const Outcome o = qn_test::timed_call(s);
    EXPECT_TRUE(o.got_result) << "a failed call must still give a results element";
    return o;
}

qn_server_t *http_handle(uint16_t port, bool tls = false)
{
    qn_server_t *s = qn_server_open("127.0.0.1", 1, 21);
    // HTTPS is chosen before the time-out; the handle refuses it after one.
    EXPECT_TRUE(qn_server_set_transport(
        s, tls ? QN_SERVER_TRANSPORT_HTTPS : QN_SERVER_TRANSPORT_HTTP, nullptr, port));
    EXPECT_TRUE(qn_server_set_timeout(s, kTimeoutS));
    EXPECT_TRUE(qn_server_set_admin_user(s, "root", "s3cret"));
    return s;
}

qn_server_t *qlp_handle(uint16_t port)
{
    qn_server_t *s = qn_server_open("127.0.0.1", 1, 21);
    EXPECT_TRUE(qn_server_set_transport_type(s, QN_SERVER_TRANSPORT_QLP, nullptr));
    EXPECT_TRUE(qn_server_set_port(s, port));
    EXPECT_TRUE(qn_server_set_timeout(s, kTimeoutS));
    EXPECT_TRUE(qn_server_set_admin_user(s, "root", "s3cret"));
    return s;
}

struct HostileCase {
    const char *name;
    Peer::Script script;
    int want_errno;            // API error number of the failed result
    const char *reason_start;  // its reason begins with this text
    bool times_out;            // the call ends through the time-out
};

// Runs every case at once, each on its own thread with its own peer and
// handle (so the time-outs overlap), then checks the outcomes: a failed
// result with the case's number and reason, within the time-out, after the
// request reached the peer.
template <class MakeHandle>
void check_cases(const std::vector<HostileCase> &cases, const PeerOptions &base,
                 MakeHandle make_handle, const std::string &request_start)
{
    struct Run {
        Outcome o;
        std::string request;
        bool peer_done = false;
    };
    std::vector<Run> runs(cases.size());
    std::vector<std::thread> threads;
    for (size_t i = 0; i < cases.size(); i++) {
        threads.emplace_back([&, i] {
            PeerOptions po = base;
            // Well past the client's time-out, also on a loaded machine: a
            // peer that gave up first would end the reply before the
            // time-out does. It ends when the client hangs up.
            po.timeout_ms = 3000;
            Peer peer(cases[i].script, po);
            qn_server_t *s = make_handle(peer.port());
            runs[i].o = call(s);
            qn_server_close(s);
            runs[i].request = peer.request(0);
            runs[i].peer_done = peer.wait_done();
        });
    }
    for (std::thread &t : threads)
        t.join();
    for (size_t i = 0; i < cases.size(); i++) {
        const HostileCase &hc = cases[i];
        const Outcome &o = runs[i].o;
        SCOPED_TRACE(hc.name);
        EXPECT_FALSE(o.passed);
        EXPECT_EQ(o.err, hc.want_errno) << o.reason;
        EXPECT_EQ(o.reason.rfind(hc.reason_start, 0), 0u) << o.reason;
        EXPECT_LT(o.elapsed_ms, kTimeoutS * 1000 + kSlackMs);
        if (hc.times_out) {
            EXPECT_GE(o.elapsed_ms, kTimeoutS * 1000 - 100);
        }
        EXPECT_EQ(runs[i].request.rfind(request_start, 0), 0u) << "the request was not sent";
        EXPECT_TRUE(runs[i].peer_done);
    }
}

class HostileHttp : public Library {};
class HostileTls : public Library {};

TEST_F(HostileHttp, EveryBadServerGivesAFailedResultInTime)
{
    const std::string ok_head = qn_test::http_head(qn_test::content_length(kDoc.size()));
    const std::string chunked_head = qn_test::http_chunked_head();
    const std::vector<HostileCase> cases = {
        {"closes in the status line", Peer::reply("HTTP/1.1 20"), 13011,
         "HTTP POST - Unable to send the API request(err=", false},
        {"closes in the headers", Peer::reply(qn_test::kHttpOk + "Content-Le"), 13011,
         "HTTP POST - Unable to send the API request(err=", false},
        {"closes in the body", Peer::reply(ok_head + kDoc.substr(0, 60)), 13001,
         "Parsing error in results: ", false},
        {"garbage status line", Peer::reply("SPAM SPAM SPAM\r\n\r\n"), 13011, "HTTP POST - ",
         false},
        {"10 MB header line", Peer::reply(big_header_line()), 13011,
         "HTTP POST - Unable to send the API request(err=", false},
        {"never answers", never_answer, 13011, "HTTP POST - Timed out", true},
        {"dribbles the status line",
         [](Conn &c) {
             c.read_request();
             dribble(c, qn_test::kHttpOk);
         },
         13011, "HTTP POST - Timed out", true},
        {"dribbles the body",
         [&](Conn &c) {
             c.read_request();
             c.send(ok_head);
             dribble(c, kDoc);
         },
         60, "Timeout. Could not read API response.", true},
        // A chunk that is announced as 1 MiB and never completes.
        {"endless chunk",
         [&](Conn &c) {
             c.read_request();
             c.send(chunked_head + "100000\r\n" + kDoc.substr(0, 40) + std::string(64 * 1024, ' '));
             c.read_to_eof();
         },
         60, "Timeout. Could not read API response.", true},
    };
    {
        SCOPED_TRACE("http");
        check_cases(
            cases, PeerOptions{}, [](uint16_t port) { return http_handle(port); }, "POST /");
    }
    {
        SCOPED_TRACE("https");
        const PeerOptions tls = qn_test::with_tls({});
        check_cases(
            cases, tls, [](uint16_t port) { return http_handle(port, true); }, "POST /");
    }
}

// A reply that arrives one byte at a time, but never slower than the
// time-out, is read whole: plain, chunked, and over the session protocol.
TEST_F(HostileHttp, SlowButSteadyRepliesAreRead)
{
    auto trickle = [](std::string bytes) {
        return [bytes](Conn &c) {
            if (bytes.rfind("BRELIX", 0) == 0)
                c.read_until("</quilan>");
            else
                c.read_request();
            for (char ch : bytes) {
                if (!c.send(std::string(1, ch)))
                    return;
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
            }
        };
    };
    struct Case {
        const char *name;
        std::string reply;
        bool qlp;
    } cases[] = {
        {"content length", qn_test::http_reply(kDoc), false},
        {"chunked", qn_test::http_chunked_reply(kDoc), false},
        {"session protocol", qn_test::qlp_reply(kDoc), true},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        Peer peer(trickle(c.reply), peer_options());
        qn_server_t *s = c.qlp ? qlp_handle(peer.port()) : http_handle(peer.port());
        Outcome o = call(s);
        qn_server_close(s);
        EXPECT_TRUE(o.passed) << o.err << " " << o.reason;
    }
}

// Chunk sizes whose buffer (size plus CR LF) does not fit in 32 bits: the
// call fails without reading past any buffer, also after a good first chunk.
TEST_F(HostileHttp, OversizedChunkSizesAreRefused)
{
    const std::string head = qn_test::http_chunked_head();
    const std::string first = kDoc.substr(0, 30);
    for (const char *size : {"FFFFFFFF", "fffffffe", "0xFFFFFFFF"}) {
        for (bool after_good_chunk : {false, true}) {
            SCOPED_TRACE(std::string(size) + (after_good_chunk ? " after a good chunk" : ""));
            std::string body = after_good_chunk ? qn_test::chunk(first) : "";
            body += std::string(size) + "\r\n" + std::string(256, 'x');
            Peer peer(Peer::reply(head + body), peer_options());
            qn_server_t *s = http_handle(peer.port());
            Outcome o = call(s);
            qn_server_close(s);
            EXPECT_FALSE(o.passed);
            EXPECT_NE(o.err, 0);
            EXPECT_FALSE(o.reason.empty());
            EXPECT_LT(o.elapsed_ms, kTimeoutS * 1000 + kSlackMs);
        }
    }
}

// A TLS server whose certificate is signed by the trusted CA but names
// another host: refused with host-name verification, and the request (with
// its credentials) never reaches it; accepted without that check.
TEST_F(HostileTls, ServerWithTheWrongName)
{
    const auto &certs = qn_test::test_certs();
    for (bool verify_host : {true, false}) {
        SCOPED_TRACE(verify_host ? "host name verified" : "host name not verified");
        const PeerOptions po = qn_test::with_tls(peer_options(), true);
        Peer peer(
            [](Conn &c) {
                if (!c.read_request())
                    return;
                c.send(qn_test::http_reply(kDoc));
            },
            po);
        qn_server_t *s = qn_server_open("127.0.0.1", 1, 21);
        ASSERT_TRUE(qn_server_set_transport(s, QN_SERVER_TRANSPORT_HTTPS, nullptr, peer.port()));
        ASSERT_TRUE(qn_server_set_timeout(s, kTimeoutS));
        ASSERT_TRUE(qn_server_set_admin_user(s, "root", "s3cret"));
        ASSERT_TRUE(qn_server_set_ca_certs(s, certs.ca_cert.c_str()));
        ASSERT_TRUE(qn_server_set_server_cert_verification(s, 1));
        ASSERT_TRUE(qn_server_set_hostname_verification(s, verify_host));
        Outcome o = call(s);
        qn_server_close(s);
        EXPECT_LT(o.elapsed_ms, kTimeoutS * 1000 + kSlackMs);
        if (verify_host) {
            EXPECT_FALSE(o.passed);
            EXPECT_GT(o.err, 0);
            EXPECT_FALSE(o.reason.empty());
            peer.wait_done();
            EXPECT_EQ(peer.request(0).find("POST"), std::string::npos)
                << "request sent to the wrong host";
        } else {
            EXPECT_TRUE(o.passed) << o.reason;
        }
    }
}

// A TLS transport against a peer that does not speak TLS: one that answers
// the client's hello with plain text, one that closes, one that stays
// silent. The handshake fails (in time for the silent one) on both paths.
TEST_F(HostileTls, PeersThatDoNotSpeakTls)
{
    struct Case {
        const char *name;
        Peer::Script script;
        bool times_out;
    } cases[] = {
        {"answers in plain text",
         [](Conn &c) {
             c.read_bytes(1);
             c.send("HTTP/1.1 400 Bad Request\r\n\r\n");
         },
         false},
        {"closes", [](Conn &c) { c.read_bytes(1); }, false},
        {"stays silent", [](Conn &c) { c.read_to_eof(); }, true},
    };
    for (const Case &c : cases) {
        for (bool qlp : {false, true}) {
            SCOPED_TRACE(std::string(c.name) + (qlp ? " (QLP-S)" : " (HTTPS)"));
            Peer peer(c.script, peer_options(3000));
            qn_server_t *s = qn_server_open("127.0.0.1", 1, 21);
            if (qlp) {
                ASSERT_TRUE(qn_server_set_transport_type(s, QN_SERVER_TRANSPORT_QLPS, nullptr));
                ASSERT_TRUE(qn_server_set_port(s, peer.port()));
            } else {
                ASSERT_TRUE(
                    qn_server_set_transport(s, QN_SERVER_TRANSPORT_HTTPS, nullptr, peer.port()));
            }
            ASSERT_TRUE(qn_server_set_timeout(s, kTimeoutS));
            ASSERT_TRUE(qn_server_set_admin_user(s, "root", "s3cret"));
            Outcome o = call(s);
            qn_server_close(s);
            EXPECT_FALSE(o.passed);
            if (qlp) {
                EXPECT_EQ(o.err, 13055) << o.reason;
                EXPECT_EQ(o.reason.rfind("QLP - Can't connect to host (", 0), 0u) << o.reason;
            } else {
                EXPECT_GT(o.err, 0) << o.reason;
                EXPECT_FALSE(o.reason.empty());
            }
            EXPECT_LT(o.elapsed_ms, kTimeoutS * 1000 + kSlackMs);
            if (c.times_out) {
                EXPECT_GE(o.elapsed_ms, kTimeoutS * 1000 - 100);
            }
            peer.wait_done();
            EXPECT_EQ(peer.request(0).find("s3cret"), std::string::npos);
        }
    }
}

// ---- API client over the session protocol ---------------------------------

void qlp_read(Conn &c) { c.read_until("</quilan>"); }

Peer::Script qlp_sends(std::string bytes)
{
    return [bytes](Conn &c) {
        qlp_read(c);
        c.send(bytes);
    };
}

class HostileQlp : public Library {};

TEST_F(HostileQlp, EveryBadServerGivesAFailedResultInTime)
{
    const std::string ok_head = qn_test::qlp_head(kDoc.size());
    const std::vector<HostileCase> cases = {
        {"closes at once", [](Conn &c) { qlp_read(c); }, 13057,
         "QLP - Can't read reply header (line 1)", false},
        {"closes in the status line", qlp_sends("BRELIX-D/1.0 20"), 13057,
         "QLP - Can't read reply header (line 1)", false},
        {"closes in the length line", qlp_sends(qn_test::kQlpOk + "Content-len"), 13057,
         "QLP - Can't read reply header (line 2)", false},
        {"closes in the body", qlp_sends(ok_head + kDoc.substr(0, 60)), 13001,
         "Parsing error in results: ", false},
        {"garbage status line", qlp_sends(qn_test::http_head()), 13011,
         "QLP - Can't decode the embedded status/outcome value from the reply", false},
        {"10 MB status line", qlp_sends("BRELIX-D/1.0 200" + std::string(10u << 20, ' ') + "\r\n"),
         13057, "QLP - Can't read reply header (line 1)", false},
        {"never answers",
         [](Conn &c) {
             qlp_read(c);
             c.read_to_eof();
         },
         13057, "QLP - Can't read reply header (line 1)", true},
        {"dribbles the head",
         [](Conn &c) {
             qlp_read(c);
             dribble(c, qn_test::kQlpOk);
         },
         13057, "QLP - Can't read reply header (line 1)", true},
    };
    check_cases(
        cases, PeerOptions{}, [](uint16_t port) { return qlp_handle(port); },
        "BRELIX-D/1.0\r\nUser: root\r\nPassword: s3cret\r\n");
}

// ---- Appliance client -------------------------------------------------------

AuthInfo g_admin{const_cast<char *>("admin"), const_cast<char *>("s3cret"), nullptr};

class HostileAppliance : public Library {};

// Single-host commands: the failure code of each kind of broken reply.
TEST_F(HostileAppliance, BrokenRepliesGiveTheirCodes)
{
    const std::string doc =
        "<?xml version='1.0'?><quilan><results status='passed'><value>v</value></results></quilan>";
    const std::string ok_head = qn_test::http_head(qn_test::content_length(doc.size()));
    struct Case {
        const char *name;
        std::string reply;
        jv_api_error_t want;
    } cases[] = {
        {"closes at once", "", JV_API_TRANSPORT_ERROR},
        {"closes in the status line", "HTTP/1.1 20", JV_API_TRANSPORT_ERROR},
        {"closes in the headers", qn_test::kHttpOk + "Content-Le", JV_API_TRANSPORT_ERROR},
        {"garbage status line", "SPAM SPAM\r\n\r\n", JV_API_TRANSPORT_ERROR},
        {"10 MB header line", big_header_line(), JV_API_TRANSPORT_ERROR},
        {"closes in the body", ok_head + doc.substr(0, 50), JV_API_PARSE_ERROR},
        {"chunk size FFFFFFFF (chunking is not spoken here)",
         qn_test::http_chunked_head() + "FFFFFFFF\r\n" + doc, JV_API_PARSE_ERROR},
        {"401", "HTTP/1.1 401 Unauthorized\r\n\r\n", JV_API_AUTH_ERROR},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        Peer peer(Peer::reply(c.reply), peer_options());
        char value[32] = "untouched";
        char *errors = nullptr;
        const int64_t t0 = now_ms();
        jv_api_error_t rc =
            jv_api_show("127.0.0.1", peer.port(), &g_admin, "k", value, sizeof value, &errors);
        EXPECT_EQ(rc, c.want);
        EXPECT_STREQ(value, "untouched");
        EXPECT_LT(ms_since(t0), 3000);
        if (errors)
            mempool_free(mempool_default(), errors);
        EXPECT_NE(peer.request(0).find("<show>"), std::string::npos);
    }
}

// Commands with a time budget end within it when the appliance stalls, and a
// stalled host does not hold up or spoil the others of a multi-host run.
TEST_F(HostileAppliance, StalledAppliancesEndWithinTheBudget)
{
    struct Case {
        const char *name;
        Peer::Script script;
    } cases[] = {
        {"never answers", never_answer},
        {"dribbles the status line",
         [](Conn &c) {
             c.read_request();
             dribble(c, qn_test::kHttp10Ok);
         }},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        Peer peer(c.script, peer_options(1500));
        const int64_t t0 = now_ms();
        EXPECT_EQ(jv_api_set_with_timeout("127.0.0.1", peer.port(), &g_admin, "k", "v", kTimeoutS),
                  JV_API_VERSION_ERROR);
        long ms = ms_since(t0);
        EXPECT_LT(ms, kTimeoutS * 1000 + kSlackMs);
        EXPECT_GE(ms, kTimeoutS * 1000 - 100);
    }

    const std::string doc = "<?xml version='1.0'?><quilan><results "
                            "status='passed'><value>good</value></results></quilan>";
    Peer good(Peer::reply(qn_test::http_reply(doc, "", qn_test::kHttp10Ok)), peer_options());
    Peer stalled(never_answer, peer_options(1500));
    appliance_fake::array_ptr hosts(ptrarray_new(appliance_fake::delete_table));
    // Two names for loopback keep the hosts apart in the value table.
    ptrarray_append(hosts.get(), appliance_fake::host_item("localhost", stalled.port(), &g_admin));
    ptrarray_append(hosts.get(), appliance_fake::host_item("127.0.0.1", good.port(), &g_admin));
    strtab_t *values = nullptr;
    const int64_t t0 = now_ms();
    EXPECT_EQ(jv_api_show_multi(hosts.get(), "k", &values, kTimeoutS), JV_API_SUCCESS);
    EXPECT_LT(ms_since(t0), kTimeoutS * 1000 + kSlackMs);
    appliance_fake::table_ptr owned(values);
    ASSERT_NE(values, nullptr);
    EXPECT_STREQ(strtab_get(values, "127.0.0.1"), "good");
    EXPECT_EQ(strtab_get(values, "localhost"), nullptr);
}

}  // namespace
