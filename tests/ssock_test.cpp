// Secure socket client: plain and TLS connections over IPv4 and IPv6,
// time-outs, writes to a vanished peer, and the checks of the TLS settings
// record.
#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstring>
#include <netdb.h>
#include <netinet/in.h>
#include <pthread.h>
#include <string>
#include <thread>
#include <vector>
#include <sys/socket.h>
#include <unistd.h>

#include "platform/ssock.h"
#include "platform/support.h"
#include "support/certs.h"
#include "support/peer.h"
#include "support/clock.h"
#include "support/replies.h"

namespace {

using qn_test::Conn;
using qn_test::Peer;
using qn_test::PeerOptions;
using qn_test::test_certs;

// Owns the list from getaddrinfo and frees it at the end of the scope. On a failed lookup ai stays
// null, which open_to tests before using it.
struct AddrInfo {
    addrinfo *ai = nullptr;
    AddrInfo(const std::string &host, uint16_t port)
    {
        addrinfo hints{};
        hints.ai_socktype = SOCK_STREAM;
        // Accepts address literals only, so the tests never depend on name resolution.
        hints.ai_flags = AI_NUMERICHOST;
        EXPECT_EQ(getaddrinfo(host.c_str(), std::to_string(port).c_str(), &hints, &ai), 0);
    }
    ~AddrInfo() { freeaddrinfo(ai); }
};

// Opens a connection to the peer; null with errno on failure.
ssock_t *open_to(const std::string &host, uint16_t port, ssock_type_t type, int timeout_ms,
                 cert_auth_info *cert = nullptr)
{
    AddrInfo a(host, port);
    if (a.ai == nullptr)
        return nullptr;
    ssock_t *s = ssock_new_ipv6(type, timeout_ms, a.ai);
    if (s == nullptr)
        return nullptr;
    // The address list is read again here, so the AddrInfo has to live until the connect is over.
    // A null cert means a TLS connection without any settings record.
    if (ssock_connect_ipv6_with_cert(s, a.ai, a.ai->ai_addrlen, cert) != 0) {
        // Deleting the handle may change errno, and the callers check the errno of the connect, so
        // it is put back afterwards.
        int err = errno;
        ssock_delete(s);
        errno = err;
        return nullptr;
    }
    return s;
}

// Reads until the peer ends the stream, which ssock_read reports as 0. A peer that stays open
// makes the last read return -1 at the time-out; that is recorded as a failure, and the text read
// so far is still returned.
std::string read_all(ssock_t *s)
{
    std::string out;
    char buf[256];
    ssize_t n;
    while ((n = ssock_read(s, buf, sizeof buf)) > 0)
        out.append(buf, size_t(n));
    EXPECT_EQ(n, 0) << std::strerror(errno);
    return out;
}

// Waits for exactly four bytes before it answers. The connection ends when the script returns, and
// that gives read_all its end of stream.
Peer::Script ping_pong()
{
    return [](Conn &c) {
        if (c.read_bytes(4))
            c.send("pong");
    };
}

// The parameter is true for IPv6 and false for IPv4.
class SsockFamily : public ::testing::TestWithParam<bool> {};

TEST_P(SsockFamily, PlainRoundTripEndsAtEndOfStream)
{
    PeerOptions o;
    o.ipv6 = GetParam();
    Peer peer(ping_pong(), o);
    ssock_t *s = open_to(peer.host(), peer.port(), SSOCK_TYPE_PLAIN, 2000);
    ASSERT_NE(s, nullptr) << std::strerror(errno);
    // The family of the handle comes from the address list it was created with.
    EXPECT_EQ(s->family, GetParam() ? AF_INET6 : AF_INET);
    EXPECT_EQ(ssock_write(s, "ping", 4), 4);
    EXPECT_EQ(read_all(s), "pong");
    ssock_delete(s);
    // Shows what arrived at the peer, since the count returned by ssock_write only tells what was
    // accepted for sending.
    EXPECT_EQ(peer.request(0), "ping");
}

INSTANTIATE_TEST_SUITE_P(Loopback, SsockFamily, ::testing::Values(false, true),
                         [](const auto &info) { return info.param ? "IPv6" : "IPv4"; });

TEST(Ssock, IPv4ConnectWithSockaddr)
{
    Peer peer(ping_pong());
    // Made without an address list, unlike the handles from open_to, so the address is first given
    // to the connect.
    ssock_t *s = ssock_new(SSOCK_TYPE_PLAIN, 2000);
    ASSERT_NE(s, nullptr);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    // Port and address go into the sockaddr in network byte order.
    a.sin_port = htons(peer.port());
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(ssock_connect(s, reinterpret_cast<sockaddr *>(&a), sizeof a), 0);
    int one = 1;
    EXPECT_EQ(ssock_setsockopt(s, 6, 1, &one, sizeof one), 0);
    // A level and option that do not exist must be reported as -1 and leave the connection usable,
    // which the exchange below then shows.
    EXPECT_EQ(ssock_setsockopt(s, -1, -1, &one, sizeof one), -1);
    EXPECT_EQ(ssock_write(s, "ping", 4), 4);
    EXPECT_EQ(read_all(s), "pong");
    ssock_delete(s);
}

TEST(Ssock, ReadTimesOutWithEtimedout)
{
    Peer peer([](Conn &c) { c.read_to_eof(); });
    ssock_t *s = open_to("127.0.0.1", peer.port(), SSOCK_TYPE_PLAIN, 100);
    ASSERT_NE(s, nullptr);
    char b;
    const int64_t t0 = qn_test::now_ms();
    EXPECT_EQ(ssock_read(s, &b, 1), -1);
    EXPECT_EQ(errno, ETIMEDOUT);
    EXPECT_EQ(util_socket_error(), ETIMEDOUT);
    EXPECT_LT(qn_test::ms_since(t0), 2000);
    ssock_delete(s);
}

// Signals that interrupt a waiting read (their handler set with
// SA_RESTART, as hosts often do) must not start its time-out again.
TEST(Ssock, ReadTimeOutHoldsWhileSignalsInterruptTheWait)
{
    struct sigaction quiet {
    }, old{};
    quiet.sa_handler = [](int) {};
    quiet.sa_flags = SA_RESTART;
    sigemptyset(&quiet.sa_mask);
    ASSERT_EQ(sigaction(SIGUSR1, &quiet, &old), 0);
    Peer peer([](Conn &c) { c.read_to_eof(); });
    ssock_t *s = open_to("127.0.0.1", peer.port(), SSOCK_TYPE_PLAIN, 300);
    ASSERT_NE(s, nullptr);
    std::atomic<bool> done{false};
    const pthread_t reader = pthread_self();
    std::thread ticker([&] {
        // A signal every 20 ms, for at most 3 s.
        for (int i = 0; i < 150 && !done.load(); ++i) {
            pthread_kill(reader, SIGUSR1);
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
    });
    char b;
    const int64_t t0 = qn_test::now_ms();
    ssize_t n = ssock_read(s, &b, 1);
    int err = errno;
    const int64_t took_ms = qn_test::ms_since(t0);
    done = true;
    ticker.join();
    sigaction(SIGUSR1, &old, nullptr);
    EXPECT_EQ(n, -1);
    EXPECT_EQ(err, ETIMEDOUT);
    EXPECT_LT(took_ms, 1500);
    ssock_delete(s);
}

TEST(Ssock, WriteTimesOutWhenThePeerDoesNotRead)
{
    qn_test::Event finished;
    Peer peer([&](Conn &) { finished.wait(3000); });
    ssock_t *s = open_to("127.0.0.1", peer.port(), SSOCK_TYPE_PLAIN, 100);
    ASSERT_NE(s, nullptr);
    std::string big(64 << 20, 'x');  // more than the socket buffers hold
    const int64_t t0 = qn_test::now_ms();
    ssize_t n = ssock_write(s, big.data(), big.size());
    int err = errno;
    finished.set();
    EXPECT_GT(n, 0);
    EXPECT_LT(n, ssize_t(big.size()));
    EXPECT_EQ(err, ETIMEDOUT);
    EXPECT_LT(qn_test::ms_since(t0), 2000);
    ssock_delete(s);
}

TEST(Ssock, BusyLocalPortReadsAsAddressInUse)
{
    PeerOptions o;
    // Room for both handles, so the second connect is not refused merely because the peer takes
    // one connection.
    o.max_connections = 2;
    Peer peer([](Conn &c) { c.read_to_eof(); }, o);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(peer.port());
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    sockaddr_in local{};
    local.sin_family = AF_INET;
    local.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    int one = 1;

    ssock_t *first = ssock_new(SSOCK_TYPE_PLAIN, 1000);
    // Set on both handles before their bind. Without it the second bind to the port in use would
    // already fail, and the test would never get to the connect it is about.
    ASSERT_EQ(ssock_setsockopt(first, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one), 0);
    ASSERT_EQ(ssock_bind(first, reinterpret_cast<sockaddr *>(&local), sizeof local), 0);
    socklen_t len = sizeof local;
    // The first bind asked for port 0, which lets the system choose one. The chosen port is read
    // back into local, so that the second handle is bound to the same one.
    getsockname(first->fd, reinterpret_cast<sockaddr *>(&local), &len);
    ASSERT_EQ(ssock_connect(first, reinterpret_cast<sockaddr *>(&to), sizeof to), 0);

    // Same local port, same destination: the connection exists already.
    ssock_t *second = ssock_new(SSOCK_TYPE_PLAIN, 1000);
    ASSERT_EQ(ssock_setsockopt(second, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one), 0);
    ASSERT_EQ(ssock_bind(second, reinterpret_cast<sockaddr *>(&local), sizeof local), 0);
    EXPECT_EQ(ssock_connect(second, reinterpret_cast<sockaddr *>(&to), sizeof to), -1);
    EXPECT_EQ(errno, EADDRINUSE);
    ssock_delete(second);
    ssock_delete(first);
}

TEST(Ssock, ConnectToClosedPortFails)
{
    EXPECT_EQ(open_to("127.0.0.1", qn_test::closed_port(), SSOCK_TYPE_PLAIN, 1000), nullptr);
    // The errno seen here is that of the connect, because open_to restores it after deleting the
    // handle.
    EXPECT_EQ(errno, ECONNREFUSED);
}

TEST(Ssock, WritesToAVanishedPeerFailWithoutSignal)
{
    // The peer resets once the connection is up on both sides (a reset that
    // overtakes the connect would fail the connect instead).
    Peer peer([](Conn &c) {
        if (c.read_bytes(1))
            c.reset();
    });
    ssock_t *s = open_to("127.0.0.1", peer.port(), SSOCK_TYPE_PLAIN, 2000);
    ASSERT_NE(s, nullptr);
    ASSERT_EQ(ssock_write(s, "!", 1), 1);
    ASSERT_TRUE(peer.wait_done());
    std::string block(65536, 'x');
    ssize_t n = 0;
    for (int i = 0;
         i < 50 && (n = ssock_write(s, block.data(), block.size())) == ssize_t(block.size()); ++i) {
    }
    EXPECT_LT(n, ssize_t(block.size()));
    EXPECT_TRUE(errno == EPIPE || errno == ECONNRESET) << std::strerror(errno);
    ssock_delete(s);
}

// A missing address list, an unknown type and a negative descriptor each yield null instead of a
// handle, and deleting null is allowed, so cleanup code needs no test of its own.
TEST(Ssock, BadArgumentsAreRefused)
{
    EXPECT_EQ(ssock_new_ipv6(SSOCK_TYPE_PLAIN, 0, nullptr), nullptr);
    EXPECT_EQ(errno, EINVAL);
    EXPECT_EQ(ssock_new(ssock_type_t(7), 0), nullptr);
    EXPECT_EQ(ssock_new_fd(-1, 0), nullptr);
    EXPECT_EQ(errno, EINVAL);
    ssock_delete(nullptr);
}

// ---- TLS ----------------------------------------------------------------

// A settings record whose texts come from the default pool.
struct Record {
    cert_auth_info info{};
    explicit Record(const char *host) { info.host = host; }
    ~Record()
    {
        for (char *p : {info.cert_file, info.key_file, info.key_passwd, info.ca_file, info.ca_dir,
                        info.err_info})
            if (p)
                mempool_free(mempool_default(), p);
    }
    static char *dup(const std::string &s) { return mempool_strdup(mempool_default(), s.c_str()); }
    std::string err() const { return info.err_info ? info.err_info : ""; }
};

// With wrong_name the server shows a certificate that does not match "localhost".
PeerOptions tls_peer(bool wrong_name = false) { return qn_test::with_tls({}, wrong_name); }

struct TlsCase {
    const char *name;
    bool wrong_name_server;
    bool other_ca;     // trust an unrelated CA instead of the test CA
    bool verify;       // need_server_auth
    bool verify_host;  // need_hostname_verification
    const char *host;
    const char *error;  // null: the handshake succeeds; else a part of err_info
};

// Each parameter is one row of the table below, and its name becomes part of the test name.
class SsockTls : public ::testing::TestWithParam<TlsCase> {};

TEST_P(SsockTls, AppliesTheServerChecks)
{
    const TlsCase &c = GetParam();
    // The peer answers with the server name the client sent.
    Peer peer(
        [](Conn &conn) {
            if (conn.read_bytes(4))
                conn.send("sni=" + conn.server_name());
        },
        tls_peer(c.wrong_name_server));
    Record r(c.host);
    r.info.need_server_auth = c.verify;
    r.info.need_hostname_verification = c.verify_host;
    // Set even in rows that verify nothing, so that UnknownCaUnverified shows an unrelated CA
    // being ignored while need_server_auth is off.
    r.info.ca_file = Record::dup(c.other_ca ? test_certs().other_ca_cert : test_certs().ca_cert);
    r.info.err_info = Record::dup("an older text");  // replaced, not leaked
    ssock_t *s = open_to("127.0.0.1", peer.port(), SSOCK_TYPE_TLS, 2000, &r.info);
    if (c.error == nullptr) {
        ASSERT_NE(s, nullptr) << r.err();
        EXPECT_EQ(ssock_write(s, "ping", 4), 4);
        // An address is never sent as a server name.
        bool address = std::string(c.host).find_first_not_of("0123456789.") == std::string::npos;
        EXPECT_EQ(read_all(s), address ? "sni=" : std::string("sni=") + c.host);
        ssock_delete(s);
        EXPECT_EQ(peer.request(0), "ping");
    } else {
        EXPECT_EQ(s, nullptr);
        // A refused handshake gives EPROTO; the tests further down expect ETIMEDOUT for a silent
        // server and EINVAL for a CA file that cannot be loaded.
        EXPECT_EQ(errno, EPROTO);
        // Only parts are compared: the general text first, then the reason of this row, which may
        // be surrounded by other words.
        EXPECT_NE(r.err().find("TLS handshake failed"), std::string::npos) << r.err();
        EXPECT_NE(r.err().find(c.error), std::string::npos) << r.err();
    }
}

INSTANTIATE_TEST_SUITE_P(
    Checks, SsockTls,
    ::testing::Values(TlsCase{"VerifiedByName", false, false, true, true, "localhost", nullptr},
                      TlsCase{"VerifiedByAddress", false, false, true, true, "127.0.0.1", nullptr},
                      TlsCase{"UnknownCa", false, true, true, true, "localhost",
                              "certificate verification: unable to get local issuer certificate"},
                      TlsCase{"WrongHostName", true, false, true, true, "localhost",
                              "certificate verification: hostname mismatch"},
                      TlsCase{"WrongAddress", false, false, true, true, "127.0.0.2",
                              "certificate verification: IP address mismatch"},
                      TlsCase{"WrongNameUnchecked", true, false, true, false, "localhost", nullptr},
                      TlsCase{"UnknownCaUnverified", false, true, false, false, "localhost",
                              nullptr}),
    [](const auto &info) { return info.param.name; });

// The peer shows the certificate with the wrong name and still gets its connection: without a
// settings record neither the issuer nor the name is checked.
TEST(SsockTlsRecord, NoRecordChecksNothing)
{
    Peer peer(ping_pong(), tls_peer(true));
    ssock_t *s = open_to("127.0.0.1", peer.port(), SSOCK_TYPE_TLS, 2000);
    ASSERT_NE(s, nullptr);
    EXPECT_EQ(ssock_write(s, "ping", 4), 4);
    EXPECT_EQ(read_all(s), "pong");
    ssock_delete(s);
}

TEST(SsockTlsRecord, HandshakeAgainstASilentServerTimesOut)
{
    Peer peer([](Conn &c) { c.read_to_eof(); });
    Record r("localhost");
    const int64_t t0 = qn_test::now_ms();
    EXPECT_EQ(open_to("127.0.0.1", peer.port(), SSOCK_TYPE_TLS, 150, &r.info), nullptr);
    EXPECT_EQ(errno, ETIMEDOUT);
    EXPECT_LT(qn_test::ms_since(t0), 2000);
    EXPECT_NE(r.err().find("timed out"), std::string::npos) << r.err();
}

// A CA file that cannot be read must fail the connection rather than let it go on without
// verification, although the peer's own certificate would be accepted.
TEST(SsockTlsRecord, MissingCaFileIsReported)
{
    Record r("localhost");
    r.info.need_server_auth = 1;
    r.info.ca_file = Record::dup(test_certs().dir + "/no-such-ca.pem");
    Peer peer(ping_pong(), tls_peer());
    EXPECT_EQ(open_to("127.0.0.1", peer.port(), SSOCK_TYPE_TLS, 2000, &r.info), nullptr);
    EXPECT_EQ(errno, EINVAL);
    EXPECT_NE(r.err().find("cannot load CA certificates from"), std::string::npos) << r.err();
}

// ---- Client certificates -------------------------------------------------

PeerOptions client_auth_peer()
{
    PeerOptions o = tls_peer();
    // The server demands a certificate from the client and accepts it only if it was issued by the
    // test CA.
    o.require_client_cert = true;
    o.client_ca_file = test_certs().ca_cert;
    return o;
}

// Sends back the subject of the certificate the client presented, so a test can tell which one
// arrived and not just that the handshake passed.
Peer::Script subject_echo()
{
    return [](Conn &c) {
        if (c.read_bytes(4))
            c.send(c.peer_subject());
    };
}

TEST(SsockClientCert, PresentsCertificateAndKey)
{
    struct Case {
        const char *name;
        std::string cert, key, pass;
    } cases[] = {
        {"plain key", test_certs().client_cert, test_certs().client_key, ""},
        {"encrypted key", test_certs().client_cert, test_certs().client_key_encrypted,
         test_certs().client_key_pass},
        {"combined file", test_certs().client_combined, "", ""},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        Peer peer(subject_echo(), client_auth_peer());
        Record r("localhost");
        r.info.need_client_auth = 1;
        r.info.need_server_auth = 1;
        r.info.need_hostname_verification = 1;
        r.info.ca_file = Record::dup(test_certs().ca_cert);
        r.info.cert_file = Record::dup(c.cert);
        // An empty key in the row becomes a null key_file; the private key is then taken from
        // cert_file, as the combined file needs.
        r.info.key_file = c.key.empty() ? nullptr : Record::dup(c.key);
        // Set in every row, so a plain key is also loaded with an empty pass phrase present.
        r.info.key_passwd = Record::dup(c.pass);
        ssock_t *s = open_to("127.0.0.1", peer.port(), SSOCK_TYPE_TLS, 2000, &r.info);
        ASSERT_NE(s, nullptr) << r.err();
        EXPECT_EQ(ssock_write(s, "ping", 4), 4);
        EXPECT_NE(read_all(s).find("CN=quilan-test-client"), std::string::npos);
        ssock_delete(s);
    }
}

TEST(SsockClientCert, WrongPassPhraseFailsBeforeConnecting)
{
    Peer peer(subject_echo(), client_auth_peer());
    Record r("localhost");
    r.info.need_client_auth = 1;
    r.info.cert_file = Record::dup(test_certs().client_cert);
    r.info.key_file = Record::dup(test_certs().client_key_encrypted);
    r.info.key_passwd = Record::dup("not the pass phrase");
    EXPECT_EQ(open_to("127.0.0.1", peer.port(), SSOCK_TYPE_TLS, 2000, &r.info), nullptr);
    EXPECT_NE(r.err().find("cannot load client key"), std::string::npos) << r.err();
    // The error text may end up in logs or in front of users, so it must not repeat the pass
    // phrase.
    EXPECT_EQ(r.err().find("not the pass phrase"), std::string::npos);
}

TEST(SsockClientCert, ServerRefusesAClientWithoutCertificate)
{
    Peer peer(subject_echo(), client_auth_peer());
    Record r("localhost");
    // With TLS 1.3 the refusal may arrive after the client's side of the
    // handshake: then the first read fails instead of the connect.
    ssock_t *s = open_to("127.0.0.1", peer.port(), SSOCK_TYPE_TLS, 2000, &r.info);
    if (s != nullptr) {
        // The result is left unchecked on purpose: the write may still succeed before the refusal
        // has arrived.
        ssock_write(s, "ping", 4);
        char buf[64];
        // Either an error or an end of stream will do; what must not happen is that the client
        // receives data.
        EXPECT_LE(ssock_read(s, buf, sizeof buf), 0);
        ssock_delete(s);
    }
    // Whichever side of the handshake noticed it first, the peer has recorded exactly one TLS
    // error.
    ASSERT_EQ(peer.tls_errors().size(), 1u);
}

// ---- Read-ahead ----------------------------------------------------------

// A reply head and a body larger than the read-ahead, every byte telling
// its position, so that a lost or repeated byte shows.
std::string head_and_body()
{
    std::string out = qn_test::http_head(qn_test::content_length(20000));
    for (int i = 0; i < 20000; ++i)
        out += char('a' + (i * 7 + i / 26) % 26);
    return out;
}

struct ReadStep {
    bool line;  // ssock_read_line, else ssock_read
    // Passed as the size of the buffer, so it is an upper limit: a step may well hand out fewer
    // bytes.
    size_t count;
};

// Runs the steps, then reads on to the end; returns every byte handed out.
std::string read_by_steps(ssock_t *s, const std::vector<ReadStep> &steps)
{
    std::string out;
    // Larger than the largest count in the plans, 20000. A plan with a bigger step needs a bigger
    // buffer here.
    std::vector<char> buf(32768);
    for (const ReadStep &st : steps) {
        ssize_t n = st.line ? ssock_read_line(s, buf.data(), st.count)
                            : ssock_read(s, buf.data(), st.count);
        // An early end is recorded and ends the steps, but the remaining bytes are still read
        // below, so the comparison in the caller shows how much was lost.
        EXPECT_GT(n, 0) << std::strerror(errno);
        if (n <= 0)
            break;
        EXPECT_LE(size_t(n), st.count);
        std::string got(buf.data(), size_t(n));
        if (st.line) {
            // A line read stops at the first line feed.
            size_t lf = got.find('\n');
            // No line feed at all is fine, because a line read also returns when its buffer is
            // full. One anywhere but at the end would mean it ran on into the next line.
            EXPECT_TRUE(lf == std::string::npos || lf == got.size() - 1) << got.substr(0, 80);
        }
        out += got;
    }
    return out + read_all(s);
}

// The parameter is true for TLS and false for a plain connection; both must hand out the same
// bytes.
class SsockReadAhead : public ::testing::TestWithParam<bool> {};

TEST_P(SsockReadAhead, EveryByteIsHandedOutOnceWhateverTheReadSizes)
{
    const bool tls = GetParam();
    const std::string sent = head_and_body();
    const std::vector<std::vector<ReadStep>> plans = {
        // Head by lines, then large reads that must take the leftover first.
        {{true, 1024}, {true, 1024}, {true, 1024}, {false, 8192}, {false, 8192}, {false, 20000}},
        // A line longer than its buffer, byte reads, reads around the buffer size.
        {{true, 4},
         {true, 1024},
         {false, 1},
         {false, 1},
         {true, 3},
         {false, 8191},
         {false, 8193},
         {true, 10},
         {false, 1}},
        // Line reads through the body, which has no line feed.
        {{true, 100}, {true, 100}, {true, 100}, {true, 9000}, {true, 9000}, {true, 9000}},
    };
    for (size_t i = 0; i < plans.size(); ++i) {
        SCOPED_TRACE("plan " + std::to_string(i));
        PeerOptions o = tls ? tls_peer() : PeerOptions{};
        Peer peer(
            [&sent](Conn &c) {
                if (c.read_bytes(4))
                    c.send(sent);
            },
            o);
        ssock_t *s =
            open_to("127.0.0.1", peer.port(), tls ? SSOCK_TYPE_TLS : SSOCK_TYPE_PLAIN, 2000);
        ASSERT_NE(s, nullptr) << std::strerror(errno);
        EXPECT_EQ(ssock_write(s, "ping", 4), 4);
        std::string got = read_by_steps(s, plans[i]);
        EXPECT_EQ(got.size(), sent.size());
        EXPECT_TRUE(got == sent);
        ssock_delete(s);
    }
}

INSTANTIATE_TEST_SUITE_P(Transports, SsockReadAhead, ::testing::Values(false, true),
                         [](const auto &info) { return info.param ? "Tls" : "Plain"; });

TEST(SsockReadAhead, BufferedBytesComeWithoutWaitingThenTheTimeOutHolds)
{
    Peer peer([](Conn &c) {
        c.send("ab\ncd");
        c.read_to_eof();
    });
    ssock_t *s = open_to("127.0.0.1", peer.port(), SSOCK_TYPE_PLAIN, 100);
    ASSERT_NE(s, nullptr);
    char buf[16] = {};
    ASSERT_EQ(ssock_read_line(s, buf, sizeof buf), 3);
    EXPECT_EQ(std::string(buf, 3), "ab\n");
    // The peer may have sent "cd" in a later segment; a read still waits
    // for the first byte only.
    std::string rest;
    while (rest.size() < 2) {
        ssize_t n = ssock_read(s, buf, sizeof buf);
        ASSERT_GT(n, 0) << std::strerror(errno);
        rest.append(buf, size_t(n));
    }
    EXPECT_EQ(rest, "cd");
    const int64_t t0 = qn_test::now_ms();
    EXPECT_EQ(ssock_read_line(s, buf, sizeof buf), -1);
    EXPECT_EQ(errno, ETIMEDOUT);
    EXPECT_EQ(ssock_read(s, buf, 1), -1);
    EXPECT_EQ(errno, ETIMEDOUT);
    EXPECT_LT(qn_test::ms_since(t0), 2000);
    EXPECT_EQ(ssock_read_line(nullptr, buf, 1), -1);
    EXPECT_EQ(errno, EINVAL);
    ssock_delete(s);
}

// A deadline bounds every wait of a handle together: a read waits only
// for the time left, however long its time-out, and once the deadline has
// passed reads and writes fail even when bytes are ready. A handle made
// with a deadline starts with it.
TEST(SsockDeadline, WaitsEndByTheDeadlineAndNothingPassesIt)
{
    Peer peer([](Conn &c) { c.read_to_eof(); });
    const int64_t deadline = util_microseconds() + 150 * 1000;
    AddrInfo a("127.0.0.1", peer.port());
    ASSERT_NE(a.ai, nullptr);
    quilan::detail::io_result why;
    ssock_t *s =
        quilan::detail::ssock_create(SSOCK_TYPE_PLAIN, 2000, a.ai->ai_family, deadline, &why);
    ASSERT_NE(s, nullptr);
    EXPECT_EQ(s->deadline_us, deadline);
    ASSERT_EQ(ssock_connect_ipv6_with_cert(s, a.ai, a.ai->ai_addrlen, nullptr), 0);
    char b;
    const int64_t t0 = qn_test::now_ms();
    EXPECT_EQ(ssock_read(s, &b, 1), -1);
    EXPECT_EQ(errno, ETIMEDOUT);
    const int64_t took_ms = qn_test::ms_since(t0);
    EXPECT_GE(took_ms, 140);
    EXPECT_LT(took_ms, 1000);
    EXPECT_EQ(ssock_write(s, "x", 1), -1);
    EXPECT_EQ(errno, ETIMEDOUT);
    ssock_delete(s);

    int fds[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
    ASSERT_EQ(write(fds[1], "ready", 5), 5);
    ssock_t *pair = ssock_new_fd(fds[0], 2000);
    ASSERT_NE(pair, nullptr);
    EXPECT_EQ(pair->deadline_us, 0);
    ssock_set_deadline(pair, util_microseconds() - 1);
    char buf[8];
    EXPECT_EQ(ssock_read(pair, buf, sizeof buf), -1);
    EXPECT_EQ(errno, ETIMEDOUT);
    ssock_set_deadline(pair, 0);
    EXPECT_EQ(ssock_read(pair, buf, sizeof buf), 5);
    ssock_delete(pair);
    close(fds[1]);
}

}  // namespace
