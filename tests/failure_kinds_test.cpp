// The kind of a call's outcome over HTTP, HTTPS, QLP and QLP-S against
// loopback peers: every failure class gives its own kind, while its error
// number and reason stay what they always were.
#include <gtest/gtest.h>

#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/support.h"
#include "quilan/client.h"
#include "quilan/errors.h"
#include "quilan/messages.h"
#include "quilan/results.h"
#include "support/certs.h"
#include "support/peer.h"
#include "client_test_util.h"

namespace {

using qn_test::Conn;
using qn_test::Peer;
using qn_test::PeerOptions;
using qn_test::Result;
using qn_test::test_certs;

// Makes the same example call over four wires against scripted loopback peers and compares the
// error number, reason and kind it leaves. A table row supplies a script that turns into a peer, a
// handle is opened to that peer's port, an optional setup step changes the handle, and the result
// goes to one shared comparison. The kind is read from the handle, not from the result, so it must
// be read before another call on that handle. The wire values double as array indexes, so tables
// of expectations follow their order. Later tests cover failing allocations, stale kinds, connect
// messages and kind names.
enum Wire {
    kHttp,
    kHttps,
    kQlp,
    kQlps,
    kWires
};

// Indexed by Wire, so the names must stay in the order of the enumerators.
const char *const kWireNames[kWires] = {"HTTP", "HTTPS", "QLP", "QLP-S"};

// The two predicates cut the wires in different ways: this one picks the reply syntax and the
// transport setters, the next one the certificates. QLP-S is true for both, HTTP for neither.
bool session(Wire w) { return w == kQlp || w == kQlps; }
bool tls(Wire w) { return w == kHttps || w == kQlps; }

// This document is 81 bytes long. That puts it over the 16-byte limit of the size case, and makes
// it too long for drip() to finish within its 50 bytes.
const std::string kPassed = "<?xml version='1.0'?><quilan><results status=\"passed\">"
                            "<n>7</n></results></quilan>";

// A reply head with status 200 announcing len body bytes.
std::string ok_head(Wire w, size_t len)
{
    // The length is whatever the caller passes and is not compared with a body, so a case can
    // announce more than it sends.
    return session(w) ? "BRELIX-D/1.0 200\r\nContent-length: " + std::to_string(len) + "\r\n\r\n"
                      : "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(len) + "\r\n\r\n";
}

// Takes the announced length from the body itself, so the reply is complete. Cases that need a
// short body call ok_head() directly.
std::string whole(Wire w, const std::string &body) { return ok_head(w, body.size()) + body; }

// A reply head with another status and no body.
std::string status_only(Wire w, int status)
{
    // The session form is the status line alone, for example "BRELIX-D/1.0 404" and a line end,
    // with no length and no blank line. The HTTP form states a length of 0, so the client need not
    // wait for a body.
    return session(w)
               ? "BRELIX-D/1.0 " + std::to_string(status) + "\r\n"
               : "HTTP/1.1 " + std::to_string(status) + " Status\r\nContent-Length: 0\r\n\r\n";
}

Peer::Script answer(std::string reply)
{
    // The reply is captured by value because the script runs after answer() has returned. An empty
    // reply makes the peer read the request and end without answering, which is how the "closes
    // before the reply" case is made.
    return [reply](Conn &c) {
        if (c.read_request())
            c.send(reply);
    };
}

// Sends the head, then a byte of the body every 100 ms until the client
// goes away (at most 5 s).
Peer::Script drip(std::string head, std::string body)
{
    // Head and body are copied into the script for the same reason as in answer(). The head goes
    // out at once, so the client is already reading the body when the delays start.
    return [head, body](Conn &c) {
        if (!c.read_request() || !c.send(head))
            return;
        // The cap of 50 bytes at 100 ms each gives the 5 s bound, so a client that ignores its
        // deadline cannot hold the test for longer. With a deadline of 300 ms only the first few
        // bytes arrive in time.
        for (size_t i = 0; i < body.size() && i < 50; ++i) {
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
            // A failed send means the client has closed, and ends the script early.
            if (!c.send(body.substr(i, 1)))
                return;
        }
    };
}

// A document of 4,000 elements, whose parse makes most allocations of a
// call.
const std::string kLongDoc = [] {
    // Built once during static initialization and shared by all wires. The opening must state a
    // passed status, because the first call of the memory test has to succeed.
    std::string d = "<?xml version='1.0'?><quilan><results status=\"passed\">";
    // The names run from v0 to v3999, each in an element of its own inside its volume-info.
    for (int i = 0; i < 4000; ++i)
        d += "<volume-info><name>v" + std::to_string(i) + "</name></volume-info>";
    return d + "</results></quilan>";
}();

// What a case expects on one wire: the result's error number and reason
// (from its start when prefix), and the kind. An empty reason with no kind
// to check marks a case that does not apply to the wire.
struct Expect {
    // A passed result is expected to give -1 here with an empty reason, not 0.
    int eno;
    std::string reason;
    qn_kind_t kind;
    // Set where the reason ends in detail from the parser or the TLS library, which the table does
    // not pin down. Left false, the whole reason must match.
    bool prefix = false;
};

// Today's reasons of the session path, which QLP-S shares.
const std::string kQlpConnect = "QLP - Can't connect to host (";

struct Case {
    const char *name;
    // Takes the wire because the same outcome needs different reply bytes on HTTP and session
    // wires.
    std::function<Peer::Script(Wire)> script;  // null: no peer
    std::function<PeerOptions(Wire)> options;  // null: quick(), TLS with the server certificate
    std::function<void(qn_server_t *)> setup;  // null: nothing more
    const char *host;                          // null: the peer's host
    // One entry for each wire, in enumerator order.
    Expect expect[kWires];
    // The loop skips a wire by this flag alone. The empty entries in expect for such a wire are
    // only there to keep the later ones in position.
    bool applies[kWires] = {true, true, true, true};
};

// Lets unique_ptr close the handle when its scope ends, also when an ASSERT leaves the test early.
struct HandleClose {
    void operator()(qn_server_t *s) const { qn_server_close(s); }
};
using Handle = std::unique_ptr<qn_server_t, HandleClose>;

// A handle for host:port over the wire; TLS wires verify the server
// against the test CA.
Handle handle_for(Wire w, const std::string &host, uint16_t port)
{
    Handle h(qn_server_open(host.c_str(), 1, 21));
    qn_server_t *s = h.get();
    // Indexed by Wire like kWireNames, so the order of the entries matters.
    static const qn_server_transport_t transports[kWires] = {
        QN_SERVER_TRANSPORT_HTTP, QN_SERVER_TRANSPORT_HTTPS, QN_SERVER_TRANSPORT_QLP,
        QN_SERVER_TRANSPORT_QLPS};
    // Session wires get transport and port from separate setters and also turn on host lookup,
    // while the HTTP wires pass both values in one call. The checks are EXPECTs, so a refused
    // setting is reported and the handle is still returned.
    if (session(w)) {
        EXPECT_EQ(qn_server_set_transport_type(s, transports[w], nullptr), 1);
        EXPECT_EQ(qn_server_set_port(s, port), 1);
        EXPECT_EQ(qn_server_set_host_lookup(s, 1), 1);
    } else {
        EXPECT_EQ(qn_server_set_transport(s, transports[w], nullptr, port), 1);
    }
    EXPECT_EQ(qn_server_set_admin_user(s, "admin", "pw"), 1);
    // Verification is switched on explicitly, with the test CA as the trust anchor. The case with
    // a certificate for another name depends on it, since its handshake must fail on the
    // certificate.
    if (tls(w)) {
        EXPECT_EQ(qn_server_set_ca_certs(s, test_certs().ca_cert.c_str()), 1);
        EXPECT_EQ(qn_server_set_server_cert_verification(s, 1), 1);
    }
    return h;
}

// All three values are compared even when an earlier one differs, so one failure report shows the
// whole outcome. The caller passes the kind in because it belongs to the handle.
void check(const Result &r, const Expect &e, qn_kind_t kind)
{
    EXPECT_EQ(r.eno(), e.eno);
    // With position 0, rfind can match only at the start of the reason, so a result of 0 means the
    // reason begins with the expected text. For "Parsing error in results: " the parser's detail
    // may then follow freely.
    if (e.prefix)
        EXPECT_EQ(r.reason().rfind(e.reason, 0), 0u) << r.reason();
    else
        EXPECT_EQ(r.reason(), e.reason);
    EXPECT_EQ(kind, e.kind) << qn_kind_name(kind) << ", not " << qn_kind_name(e.kind);
}

class FailureKinds : public ::testing::Test {
protected:
    // Runs before each test of the fixture. Removing XMLDEBUG keeps a value inherited from the
    // caller's environment out of the calls.
    void SetUp() override
    {
        qn_test::start_library();
        unsetenv("XMLDEBUG");
    }
};

TEST_F(FailureKinds, EveryOutcomeHasItsKindBesideTodaysErrnoAndReason)
{
    // The number of ECONNREFUSED differs between platforms, so the expected reasons are built from
    // the macro.
    const std::string refused = std::to_string(ECONNREFUSED);
    // Ends inside the status attribute after 48 bytes, while its case announces 500. The client
    // therefore sees both a broken document and a missing rest.
    const std::string cut = "<?xml version='1.0'?><quilan><results status=\"pa";
    // Several rows share an error number and reason and differ only in kind. For example, 13001
    // with "Parsing error in results: " is a lost connection when the body is cut short, but a bad
    // reply when a complete body is malformed. On the session wires 13055 likewise covers resolve,
    // connect, TLS and certificate failures. A change that derives the kind from the number would
    // fail here.
    const Case cases[] = {
        {"passed",
         [](Wire w) { return answer(whole(w, kPassed)); },
         nullptr,
         nullptr,
         nullptr,
         {{-1, "", QN_KIND_PASSED},
          {-1, "", QN_KIND_PASSED},
          {-1, "", QN_KIND_PASSED},
          {-1, "", QN_KIND_PASSED}}},
        {"failed result",
         [](Wire w) {
             // The transport works and the reply is well formed, so the failure is the API's own:
             // number and reason come from the errno and reason attributes and are the same on all
             // wires.
             return answer(whole(w, "<?xml version='1.0'?><quilan><results status=\"failed\" "
                                    "reason=\"no such volume\" errno=\"13114\"/></quilan>"));
         },
         nullptr,
         nullptr,
         nullptr,
         {{13114, "no such volume", QN_KIND_API},
          {13114, "no such volume", QN_KIND_API},
          {13114, "no such volume", QN_KIND_API},
          {13114, "no such volume", QN_KIND_API}}},
        {"name that does not resolve",
         nullptr,
         nullptr,
         nullptr,
         "no-such-host.invalid",
         {{13011, "unknown address format.", QN_KIND_RESOLVE},
          {13011, "unknown address format.", QN_KIND_RESOLVE},
          {13055, kQlpConnect + "2)", QN_KIND_RESOLVE},
          {13055, kQlpConnect + "2)", QN_KIND_RESOLVE}}},
        {"nothing listens",
         nullptr,
         nullptr,
         nullptr,
         nullptr,
         {{ECONNREFUSED, "Can't connect to host (err=" + refused + ").", QN_KIND_CONNECT},
          {ECONNREFUSED, "Can't connect to host (err=" + refused + ").", QN_KIND_CONNECT},
          {13055, kQlpConnect + refused + ")", QN_KIND_CONNECT},
          {13055, kQlpConnect + refused + ")", QN_KIND_CONNECT}}},
        {"closes in the middle of the body",
         [cut](Wire w) { return answer(ok_head(w, 500) + cut); },
         nullptr,
         nullptr,
         nullptr,
         {{13001, "Parsing error in results: ", QN_KIND_CONNECTION_LOST, true},
          {13001, "Parsing error in results: ", QN_KIND_CONNECTION_LOST, true},
          {13001, "Parsing error in results: ", QN_KIND_CONNECTION_LOST, true},
          {13001, "Parsing error in results: ", QN_KIND_CONNECTION_LOST, true}}},
        {"closes before the reply",
         [](Wire) { return answer(""); },
         nullptr,
         nullptr,
         nullptr,
         {{13011, "HTTP POST - Unable to send the API request(err=115).", QN_KIND_CONNECTION_LOST},
          {13011, "HTTP POST - Unable to send the API request(err=0).", QN_KIND_CONNECTION_LOST},
          {13057, "QLP - Can't read reply header (line 1)", QN_KIND_CONNECTION_LOST},
          {13057, "QLP - Can't read reply header (line 1)", QN_KIND_CONNECTION_LOST}}},
        {"drips past the call deadline",
         [](Wire w) { return drip(ok_head(w, kPassed.size()), kPassed); },
         nullptr,
         [](qn_server_t *s) { EXPECT_EQ(qn_server_set_call_deadline(s, 300), 1); },
         nullptr,
         {{60, "HTTP POST - Call deadline of 300 ms passed.", QN_KIND_TIMED_OUT},
          {60, "HTTP POST - Call deadline of 300 ms passed.", QN_KIND_TIMED_OUT},
          {60, "QLP - Call deadline of 300 ms passed.", QN_KIND_TIMED_OUT},
          {60, "QLP - Call deadline of 300 ms passed.", QN_KIND_TIMED_OUT}}},
        {"plain peer answers the TLS hello",
         [](Wire) {
             // Waits for the first byte of the client's handshake before answering in plain HTTP.
             // The case also supplies quick() as its options, because the default for a TLS wire
             // would give the peer a certificate and a real handshake.
             return Peer::Script([](Conn &c) {
                 if (c.read_bytes(1))
                     c.send("HTTP/1.1 400 Bad Request\r\nContent-Length: 0\r\n\r\n");
             });
         },
         [](Wire) { return qn_test::quick(); },
         nullptr,
         nullptr,
         {{},
          {EPROTO, "TLS handshake failed: ", QN_KIND_TLS, true},
          {},
          {13055, "TLS handshake failed: ", QN_KIND_TLS, true}},
         {false, true, false, true}},
        {"certificate for another name",
         [](Wire w) { return answer(whole(w, kPassed)); },
         [](Wire) { return qn_test::with_tls(qn_test::quick(), true); },
         nullptr,
         nullptr,
         {{},
          {EPROTO, "TLS handshake failed: ", QN_KIND_CERTIFICATE, true},
          {},
          {13055, "TLS handshake failed: ", QN_KIND_CERTIFICATE, true}},
         {false, true, false, true}},
        {"credentials refused",
         [](Wire w) { return answer(status_only(w, 401)); },
         nullptr,
         nullptr,
         nullptr,
         {{13002, "HTTP POST - Authorization failed", QN_KIND_AUTH},
          {13002, "HTTP POST - Authorization failed", QN_KIND_AUTH},
          {13002, "QLP - Authorization failed", QN_KIND_AUTH},
          {13002, "QLP - Authorization failed", QN_KIND_AUTH}}},
        {"garbage head",
         [](Wire) { return answer("SPAM SPAM SPAM\r\n\r\n"); },
         nullptr,
         nullptr,
         nullptr,
         {{13011, "HTTP POST - Unable to send the API request(err=0).", QN_KIND_BAD_REPLY},
          {13011, "HTTP POST - Unable to send the API request(err=0).", QN_KIND_BAD_REPLY},
          {13011, "QLP - Can't decode the embedded status/outcome value from the reply",
           QN_KIND_BAD_REPLY},
          {13011, "QLP - Can't decode the embedded status/outcome value from the reply",
           QN_KIND_BAD_REPLY}}},
        {"status other than 200 and 401",
         [](Wire w) { return answer(status_only(w, 404)); },
         nullptr,
         nullptr,
         nullptr,
         {{13011, "HTTP POST - URL not found", QN_KIND_BAD_REPLY},
          {13011, "HTTP POST - URL not found", QN_KIND_BAD_REPLY},
          {13011, "QLP - URL not found", QN_KIND_BAD_REPLY},
          {13011, "QLP - URL not found", QN_KIND_BAD_REPLY}}},
        {"document without results",
         [](Wire w) { return answer(whole(w, "<?xml version='1.0'?><quilan/>")); },
         nullptr,
         nullptr,
         nullptr,
         {{13011, "No results element in response", QN_KIND_BAD_REPLY},
          {13011, "No results element in response", QN_KIND_BAD_REPLY},
          {13011, "No results element in response", QN_KIND_BAD_REPLY},
          {13011, "No results element in response", QN_KIND_BAD_REPLY}}},
        {"not a document",
         [](Wire w) { return answer(whole(w, "<quilan><results></quilan>")); },
         nullptr,
         nullptr,
         nullptr,
         {{13001, "Parsing error in results: ", QN_KIND_BAD_REPLY, true},
          {13001, "Parsing error in results: ", QN_KIND_BAD_REPLY, true},
          {13001, "Parsing error in results: ", QN_KIND_BAD_REPLY, true},
          {13001, "Parsing error in results: ", QN_KIND_BAD_REPLY, true}}},
        {"over the largest reply size",
         [](Wire w) { return answer(whole(w, kPassed)); },
         nullptr,
         [](qn_server_t *s) { EXPECT_EQ(qn_server_set_max_reply_size(s, 16), 1); },
         nullptr,
         {{27, "HTTP POST - Reply larger than 16 bytes.", QN_KIND_TOO_LARGE},
          {27, "HTTP POST - Reply larger than 16 bytes.", QN_KIND_TOO_LARGE},
          {27, "QLP - Reply larger than 16 bytes.", QN_KIND_TOO_LARGE},
          {27, "QLP - Reply larger than 16 bytes.", QN_KIND_TOO_LARGE}}},
        {"line break in the user name",
         nullptr,
         nullptr,
         [](qn_server_t *s) { EXPECT_EQ(qn_server_set_admin_user(s, "ad\nmin", "pw"), 1); },
         nullptr,
         {{13001, "HTTP POST - User name, password or host holds a line break; request not sent.",
           QN_KIND_INVALID},
          {13001, "HTTP POST - User name, password or host holds a line break; request not sent.",
           QN_KIND_INVALID},
          {13001, "QLP - User name, password or host holds a line break; request not sent.",
           QN_KIND_INVALID},
          {13001, "QLP - User name, password or host holds a line break; request not sent.",
           QN_KIND_INVALID}}},
    };
    // The first loop picks the outcome and the second the wire, and each pair gets a new handle,
    // so no setting or kind carries over from one case to the next.
    for (const Case &c : cases) {
        for (int wi = 0; wi < kWires; ++wi) {
            const Wire w = static_cast<Wire>(wi);
            if (!c.applies[w])
                continue;
            // All cases fail at the same source lines, so the trace is what tells them apart.
            SCOPED_TRACE(std::string(c.name) + " over " + kWireNames[w]);
            // Declared before the handle and the result, so it is destroyed after them and the
            // peer outlives the client's side of the connection.
            std::unique_ptr<Peer> peer;
            // Without a script this port stays in use and the connect is refused, which is what
            // the "nothing listens" case needs. With a script the peer's port replaces it.
            uint16_t port = qn_test::closed_port();
            if (c.script) {
                // A row's own options win. Otherwise a TLS wire gets the server certificate and a
                // plain wire gets none.
                PeerOptions o =
                    c.options ? c.options(w)
                              : (tls(w) ? qn_test::with_tls(qn_test::quick()) : qn_test::quick());
                peer = std::make_unique<Peer>(c.script(w), o);
                port = peer->port();
            }
            Handle h = handle_for(w, c.host ? c.host : "127.0.0.1", port);
            // Runs after handle_for(), so a row can override what that set. The line break case
            // replaces the valid user name this way.
            if (c.setup)
                c.setup(h.get());
            Result r(qn_test::call_example(h.get()));
            // An ASSERT because check() reads through the result. It ends the whole test, so the
            // remaining cases do not run.
            ASSERT_NE(r.e, nullptr);
            check(r, c.expect[w], qn_server_get_last_kind(h.get()));
        }
    }
}

// Memory that runs out in the middle of the parse of a long reply.
TEST_F(FailureKinds, MemoryThatRunsOutInTheParseIsNoMemory)
{
    // Both families must give the same kind although the session wires have their own error number
    // and reason for a failed allocation.
    const Expect expect[kWires] = {
        {QN_API_ERR_NO_MEMORY, "Unable to allocate memory", QN_KIND_NO_MEMORY},
        {QN_API_ERR_NO_MEMORY, "Unable to allocate memory", QN_KIND_NO_MEMORY},
        {QN_API_ERR_QLP_NO_MEMORY, "QLP - Call succeeded, but can't allocate reply XML buffer",
         QN_KIND_NO_MEMORY},
        {QN_API_ERR_QLP_NO_MEMORY, "QLP - Call succeeded, but can't allocate reply XML buffer",
         QN_KIND_NO_MEMORY},
    };
    for (int wi = 0; wi < kWires; ++wi) {
        const Wire w = static_cast<Wire>(wi);
        SCOPED_TRACE(kWireNames[w]);
        // This peer serves two calls, the counted one and the one that fails.
        PeerOptions o = tls(w) ? qn_test::with_tls(qn_test::quick(2)) : qn_test::quick(2);
        Peer peer(answer(whole(w, kLongDoc)), o);
        Handle h = handle_for(w, "127.0.0.1", peer.port());
        // A whole run counts the allocations; the parse of 4,000 elements
        // makes nearly all of them, so three quarters in is inside it.
        const long before = mempool_alloc_count();
        {
            // The inner scope destroys this result before the count is read and the failure armed.
            Result r(qn_test::call_example(h.get()));
            // The count is only useful from a call that ran to its end, so a failure here stops
            // the test instead of placing the next failure at a meaningless point.
            ASSERT_TRUE(r.passed()) << r.reason();
            EXPECT_EQ(qn_server_get_last_kind(h.get()), QN_KIND_PASSED);
        }
        const long made = mempool_alloc_count() - before;
        // The position counts from this call on. If the first run made 8,000 allocations, the
        // 6,000th of the second run fails.
        mempool_fail_at(made * 3 / 4);
        Result r(qn_test::call_example(h.get()));
        // Disarmed before anything else runs, so that a failure that was not reached cannot hit
        // the next wire's setup.
        mempool_fail_at(0);
        check(r, expect[w], qn_server_get_last_kind(h.get()));
    }
}

// The kind is the last call's: a passing call after a failed one passes,
// and a handle that never called has passed.
TEST_F(FailureKinds, KindIsThatOfTheLastCall)
{
    Peer peer(answer(whole(kHttp, kPassed)), qn_test::quick());
    Handle h = handle_for(kHttp, "127.0.0.1", peer.port());
    // Read before any call, which fixes the starting value as passed.
    EXPECT_EQ(qn_server_get_last_kind(h.get()), QN_KIND_PASSED);
    // This style makes the call fail with kind invalid, which gives the handle a failure for the
    // next call to replace.
    qn_server_set_style(h.get(), QN_STYLE_RPC);
    {
        Result r(qn_test::call_example(h.get()));
        EXPECT_EQ(r.eno(), 13011);
        EXPECT_EQ(qn_server_get_last_kind(h.get()), QN_KIND_INVALID);
    }
    qn_server_set_style(h.get(), QN_STYLE_LOGIN_PASSWORD);
    {
        // Uses the same handle on purpose: a kind that was only written on failure would still be
        // invalid here.
        Result r(qn_test::call_example(h.get()));
        EXPECT_TRUE(r.passed()) << r.reason();
        EXPECT_EQ(qn_server_get_last_kind(h.get()), QN_KIND_PASSED);
    }
    // A null request gives no result at all, so the kind is the only thing that tells the caller
    // what went wrong. The handle stood at passed before, which shows that this path sets it too.
    EXPECT_EQ(qn_server_invoke_elem(h.get(), nullptr), nullptr);
    EXPECT_EQ(qn_server_get_last_kind(h.get()), QN_KIND_INVALID);
    // A null handle has no last call to report and reads as invalid, not as passed.
    EXPECT_EQ(qn_server_get_last_kind(nullptr), QN_KIND_INVALID);
}

// The lines of the library's messages that start with prefix.
struct Messages {
    // Guards lines, since a message may be added on one thread while another reads.
    std::mutex mu;
    // Holds all messages received, in order of arrival. The prefix is applied only when starting()
    // is called.
    std::vector<std::string> lines;
    // Static so that it can be passed as a plain function pointer, with the object coming back
    // through data. The text is copied into a string, so it need not outlive the call.
    static void collect(void *data, const char *m)
    {
        auto *self = static_cast<Messages *>(data);
        std::lock_guard<std::mutex> lock(self->mu);
        self->lines.push_back(m);
    }
    // Returns copies, so the caller can use them after the lock is released.
    std::vector<std::string> starting(const std::string &prefix)
    {
        std::lock_guard<std::mutex> lock(mu);
        std::vector<std::string> out;
        for (const std::string &l : lines)
            if (l.rfind(prefix, 0) == 0)
                out.push_back(l);
        return out;
    }
};

// A QLP-S connect that fails in TLS says why in its message, with and
// without a settings record of the caller's.
TEST_F(FailureKinds, SessionTlsConnectMessageSaysWhy)
{
    // Must live as long as the handler is registered, because the library holds its address.
    Messages got;
    qn_set_message_handler(Messages::collect, &got);
    {
        Peer plain(
            [](Conn &c) {
                if (c.read_bytes(1))
                    c.send("HTTP/1.1 400 Bad Request\r\n\r\n");
            },
            qn_test::quick());
        // Starts as null and must still be null after the failed open, so the caller has no socket
        // to close.
        ssock_t *sock = nullptr;
        // Opens the socket directly, without a server handle, which covers the path with no
        // settings record. The peer speaks no TLS, so the return value must not be 0.
        EXPECT_NE(qn_qlp_socket_open("u", "p", "127.0.0.1", 0, QN_SERVER_TRANSPORT_QLPS,
                                     plain.port(), 2, &sock),
                  0);
        EXPECT_EQ(sock, nullptr);
    }
    {
        // The second argument gives the peer the certificate for another name. The handle verifies
        // against the test CA, so this time the handshake fails on the certificate.
        Peer other(answer(whole(kQlps, kPassed)), qn_test::with_tls(qn_test::quick(), true));
        Handle h = handle_for(kQlps, "127.0.0.1", other.port());
        Result r(qn_test::call_example(h.get()));
        EXPECT_EQ(qn_server_get_last_kind(h.get()), QN_KIND_CERTIFICATE);
    }
    // Unregistered before the messages are examined and before got goes out of scope.
    qn_set_message_handler(nullptr, nullptr);
    const std::vector<std::string> lines = got.starting("SSL connect to 127.0.0.1:");
    // An ASSERT because both entries are indexed below. They arrive in the order of the two
    // blocks: the plain peer first, the certificate second.
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_NE(lines[0].find(" failed: TLS handshake failed: "), std::string::npos) << lines[0];
    // The TLS library's own reason.
    EXPECT_NE(lines[0].find("TLS handshake failed: error:"), std::string::npos) << lines[0];
    EXPECT_NE(lines[1].find(" failed: TLS handshake failed: "), std::string::npos) << lines[1];
    // The failed certificate check must be named in addition to the handshake error, so that the
    // message tells a wrong certificate from a peer that speaks no TLS.
    EXPECT_NE(lines[1].find("; certificate verification: "), std::string::npos) << lines[1];
}

TEST(KindNames, EveryKindHasItsStableName)
{
    // Indexed by the numeric value of the kind, from 0 to 12. A kind added before QN_KIND_INVALID
    // needs its name here at the same position, or the loop would compare wrong names and read
    // past the end.
    const char *const names[] = {
        "passed",      "api",  "resolve",   "connect",   "connection-lost", "timed-out", "tls",
        "certificate", "auth", "bad-reply", "too-large", "no-memory",       "invalid"};
    for (int k = QN_KIND_PASSED; k <= QN_KIND_INVALID; ++k)
        EXPECT_STREQ(qn_kind_name(static_cast<qn_kind_t>(k)), names[k]) << k;
    // The values just outside the range on either side, 13 and -1, must give "unknown" and not
    // index a name table.
    EXPECT_STREQ(qn_kind_name(static_cast<qn_kind_t>(13)), "unknown");
    EXPECT_STREQ(qn_kind_name(static_cast<qn_kind_t>(-1)), "unknown");
}

}  // namespace
