// Connection opening by host and by URL: every opener form, TLS by scheme
// or by choice, credentials from the URL, reserved ports and failures.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>
#include <functional>
#include <memory>
#include <net/if.h>
#include <netinet/in.h>
#include <sched.h>
#include <string>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

#include "http/http_internal.h"
#include "platform/ssock.h"
#include "platform/support.h"
#include "support/certs.h"
#include "support/peer.h"
#include "support/replies.h"

namespace {

using qn_test::Conn;
using qn_test::Peer;
using qn_test::PeerOptions;
using qn_test::test_certs;

const std::string kOk = qn_test::http_reply("");

// Frees whichever strings are set and resets the pointers, so a second call finds nulls and frees
// nothing. The strings must come from the default pool.
void release(AuthInfo &a)
{
    for (char *p : {a.username, a.password, a.domain})
        if (p)
            mempool_free(mempool_default(), p);
    a = AuthInfo{};
}

PeerOptions tls_options() { return qn_test::with_tls({}); }

// Runs one GET over the connection and closes it; the reply status.
int get_and_close(ssock_t *s)
{
    // The URL shapes the request text, not the destination: the bytes go over s although the URL
    // names h.
    int rc = http_get_request(s, "http://h/", nullptr, nullptr);
    http_close(s);
    return rc;
}

TEST(HttpOpen, EveryOpenerFormConnects)
{
    using Opener = std::function<int(const Peer &, ssock_t **, AuthInfo *)>;
    struct Case {
        const char *name;
        bool tls;
        bool ipv6;
        Opener open;
        int timeout_ms;  // expected on the handle
        bool_t use_sslv3;
    } cases[] = {
        {"http_open_socket", false, false,
         [](const Peer &p, ssock_t **s, AuthInfo *) {
             return http_open_socket("127.0.0.1", p.port(), s);
         },
         0, 1},
        {"http_open_socket_ex TLS", true, false,
         [](const Peer &p, ssock_t **s, AuthInfo *) {
             return http_open_socket_ex("127.0.0.1", p.port(), s, SSOCK_TYPE_TLS);
         },
         0, 1},
        {"http_open_socket_reserved without reservation", false, true,
         [](const Peer &p, ssock_t **s, AuthInfo *) {
             return http_open_socket_reserved("::1", p.port(), s, 0);
         },
         0, 1},
        {"http_open_url_socket https by scheme", true, false,
         [](const Peer &p, ssock_t **s, AuthInfo *a) {
             return http_open_url_socket(p.url("https").c_str(), s, a);
         },
         0, 1},
        {"http_open_url_socket IPv6", false, true,
         [](const Peer &p, ssock_t **s, AuthInfo *a) {
             return http_open_url_socket(p.url("http").c_str(), s, a);
         },
         0, 1},
        {"https URL opened plain", false, false,
         [](const Peer &p, ssock_t **s, AuthInfo *a) {
             return http_open_url_socket_reserved_ex(p.url("https").c_str(), s, a, 0,
                                                     SSOCK_TYPE_PLAIN);
         },
         0, 1},
        {"with time-out", false, false,
         [](const Peer &p, ssock_t **s, AuthInfo *a) {
             return http_open_url_socket_reserved_ex_wt(p.url().c_str(), s, a, 0, SSOCK_TYPE_PLAIN,
                                                        3);
         },
         3000, 1},
        // Seconds whose milliseconds do not fit in an int: the longest time-out.
        {"with the largest time-out", false, false,
         [](const Peer &p, ssock_t **s, AuthInfo *a) {
             return http_open_url_socket_reserved_ex_wt(p.url().c_str(), s, a, 0, SSOCK_TYPE_PLAIN,
                                                        INT_MAX);
         },
         INT_MAX, 1},
        {"with settings record", true, false,
         [](const Peer &p, ssock_t **s, AuthInfo *a) {
             return http_open_url_socket_reserved_ex_wt_wcert(p.url("https").c_str(), s, a, 0,
                                                              SSOCK_TYPE_TLS, 2, nullptr, 0);
         },
         2000, 0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        PeerOptions o = c.tls ? tls_options() : PeerOptions{};
        o.ipv6 = c.ipv6;
        Peer peer(Peer::reply(kOk), o);
        ssock_t *s = nullptr;
        AuthInfo auth{};
        ASSERT_EQ(c.open(peer, &s, &auth), 0);
        ASSERT_NE(s, nullptr);
        EXPECT_EQ(s->type, c.tls ? SSOCK_TYPE_TLS : SSOCK_TYPE_PLAIN);
        EXPECT_EQ(s->family, c.ipv6 ? AF_INET6 : AF_INET);
        EXPECT_EQ(s->timeout_ms, c.timeout_ms);
        EXPECT_EQ(s->use_sslv3, c.use_sslv3);
        EXPECT_EQ(auth.username, nullptr);
        EXPECT_EQ(auth.password, nullptr);
        EXPECT_EQ(get_and_close(s), 200);
        EXPECT_EQ(peer.connections(), 1u);
    }
}

TEST(HttpOpen, UrlCredentialsGoToAuthInfo)
{
    Peer peer(Peer::reply(kOk));
    std::string url = "http://joe:pw@127.0.0.1:" + std::to_string(peer.port()) + "/x";
    ssock_t *s = nullptr;
    AuthInfo auth{};
    // The value is no valid address, so the opener has to overwrite it without reading or freeing
    // it.
    auth.domain = reinterpret_cast<char *>(1);  // cleared first
    ASSERT_EQ(http_open_url_socket(url.c_str(), &s, &auth), 0);
    EXPECT_STREQ(auth.username, "joe");
    EXPECT_STREQ(auth.password, "pw");
    EXPECT_EQ(auth.domain, nullptr);
    // The request then carries them.
    EXPECT_EQ(http_get_request(s, url.c_str(), &auth, nullptr), 200);
    http_close(s);
    // The strings belong to the caller once the open succeeds. They are released after the
    // request, which still reads them.
    release(auth);
    // Basic credentials are the Base64 form of user:password. joe:pw has six bytes, which gives
    // eight characters and no = padding.
    EXPECT_NE(peer.request(0).find("Authorization: Basic am9lOnB3\r\n"), std::string::npos);
}

TEST(HttpOpen, FailuresStoreNothingAndClearCredentials)
{
    std::string refused = "http://u:p@127.0.0.1:" + std::to_string(qn_test::closed_port()) + "/";

    ssock_t *s = nullptr;
    AuthInfo auth{};
    // The URL carries u and p, so the null fields checked below show that a failed open leaves the
    // caller no strings to free. The result is the negated errno.
    EXPECT_EQ(http_open_url_socket(refused.c_str(), &s, &auth), -ECONNREFUSED);
    EXPECT_EQ(s, nullptr);
    EXPECT_EQ(auth.username, nullptr);
    EXPECT_EQ(auth.password, nullptr);

    // The .invalid domain is reserved and does not resolve. The code depends on the resolver, so
    // the test asks just for a nonzero one.
    int rc = http_open_socket("no-such-host.invalid", 80, &s);
    EXPECT_NE(rc, 0);
    EXPECT_EQ(s, nullptr);

    // An empty URL, a foreign scheme and a missing scheme must give the same -22, which is
    // -EINVAL, through all three openers.
    for (const char *bad : {"", "ftp://127.0.0.1/", "127.0.0.1:80"}) {
        SCOPED_TRACE(bad);
        EXPECT_EQ(http_open_url_socket(bad, &s, &auth), -22);
        EXPECT_EQ(http_open_url_socket_reserved(bad, &s, &auth, 0), -22);
        EXPECT_EQ(http_open_url_socket_reserved_ex(bad, &s, &auth, 0, SSOCK_TYPE_PLAIN), -22);
        EXPECT_EQ(s, nullptr);
    }
    EXPECT_EQ(http_open_url_socket(nullptr, &s, &auth), -22);
    EXPECT_EQ(http_open_url_socket("http://h/", nullptr, &auth), -22);
    EXPECT_EQ(http_open_url_socket("http://h/", &s, nullptr), -22);
    EXPECT_EQ(http_open_socket("127.0.0.1", 80, nullptr), -22);
}

TEST(HttpOpen, FailedHandshakeLeavesItsReasonInTheRecord)
{
    Peer peer(Peer::reply(kOk), tls_options());
    cert_auth_info cert{};
    cert.host = "localhost";
    cert.need_server_auth = 1;
    cert.need_hostname_verification = 1;
    // Verification against this CA is expected to fail, which makes the open return -EPROTO. The
    // path is a pool copy because it is freed through the pool below.
    cert.ca_file = mempool_strdup(mempool_default(), test_certs().other_ca_cert.c_str());
    ssock_t *s = nullptr;
    AuthInfo auth{};
    std::string url = "https://me:pw@127.0.0.1:" + std::to_string(peer.port()) + "/";
    EXPECT_EQ(http_open_url_socket_reserved_ex_wt_wcert(url.c_str(), &s, &auth, 0, SSOCK_TYPE_TLS,
                                                        2, &cert, 0),
              -EPROTO);
    EXPECT_EQ(s, nullptr);
    EXPECT_EQ(auth.username, nullptr);
    ASSERT_NE(cert.err_info, nullptr);
    EXPECT_NE(std::string(cert.err_info).find("certificate verify failed"), std::string::npos)
        << cert.err_info;
    // The opener allocates the reason text and leaves it to the caller, so it is freed here along
    // with ca_file.
    mempool_free(mempool_default(), cert.err_info);
    mempool_free(mempool_default(), cert.ca_file);
}

// The lowest port that needs no privilege; 1024 where the system does not
// say.
int unprivileged_port_start()
{
    FILE *f = fopen("/proc/sys/net/ipv4/ip_unprivileged_port_start", "r");
    int port = 1024;
    if (f) {
        if (fscanf(f, "%d", &port) != 1)
            port = 1024;
        fclose(f);
    }
    return port;
}

TEST(HttpOpen, ReservedPortIsBelow1024OrRefused)
{
    // A raw listener, so that the client's source port can be seen.
    int lfd = socket(AF_INET, SOCK_STREAM, 0);
    // The port stays 0, so bind picks a free one; getsockname below reads it back into the same
    // structure.
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    ASSERT_EQ(bind(lfd, reinterpret_cast<sockaddr *>(&a), len), 0);
    // The kernel completes connections into the backlog, so the open below can succeed before
    // accept is called on this same thread.
    ASSERT_EQ(listen(lfd, 4), 0);
    getsockname(lfd, reinterpret_cast<sockaddr *>(&a), &len);

    ssock_t *s = nullptr;
    int rc = http_open_socket_reserved("127.0.0.1", ntohs(a.sin_port), &s, 1);
    // Without root and with the usual limit of 1024, no reserved port can be bound and the open
    // must return -1. Otherwise it must succeed, and accept shows the source port that was used.
    if (geteuid() != 0 && unprivileged_port_start() >= 1024) {
        EXPECT_EQ(rc, -1);
        EXPECT_EQ(s, nullptr);
    } else {
        ASSERT_EQ(rc, 0);
        sockaddr_in peer{};
        socklen_t plen = sizeof peer;
        int cfd = accept(lfd, reinterpret_cast<sockaddr *>(&peer), &plen);
        ASSERT_GE(cfd, 0);
        EXPECT_LT(ntohs(peer.sin_port), 1024);
        EXPECT_GE(ntohs(peer.sin_port), 1);
        close(cfd);
        http_close(s);
    }
    close(lfd);
}

TEST(HttpOpen, ReservedOpenWithoutPrivilegeReturnsMinusOne)
{
    // With a lowered limit, giving up root would not take away the right to bind a low port, so
    // the child could not show the failure.
    if (unprivileged_port_start() < 1024)
        GTEST_SKIP() << "every port may be bound here";
    // In a child that has given up root (and with it the right to bind
    // ports below 1024). The open fails at the bind, before any connect,
    // so no listener is needed; a connect would show as another code.
    EXPECT_EXIT(
        {
            if (geteuid() == 0 && setuid(65534) != 0)
                _exit(2);
            ssock_t *s = nullptr;
            int rc = http_open_socket_reserved("127.0.0.1", 9, &s, 1);
            _exit(rc == -1 && s == nullptr ? 0 : 1);
        },
        testing::ExitedWithCode(0), "");
}

// Brings up the loopback interface of this process's network namespace.
bool raise_loopback()
{
    ifreq lo{};
    std::strcpy(lo.ifr_name, "lo");
    const int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    bool up = fd >= 0 && ioctl(fd, SIOCGIFFLAGS, &lo) == 0;
    lo.ifr_flags |= IFF_UP;
    up = up && ioctl(fd, SIOCSIFFLAGS, &lo) == 0;
    if (fd >= 0)
        close(fd);
    return up;
}

// Runs body in a child with a network namespace of its own (loopback only,
// no other process's ports) and returns what it wrote; "skip: why" when
// the namespace cannot be had. The child ends within ten seconds.
std::string in_own_network(const std::function<std::string()> &body)
{
    int out[2];
    if (pipe(out) != 0)
        return "skip: no pipe";
    const pid_t pid = fork();
    if (pid == 0) {
        close(out[0]);
        alarm(10);
        std::string text;
        if (unshare(CLONE_NEWNET) != 0)
            text = std::string("skip: no network namespace: ") + std::strerror(errno);
        else if (!raise_loopback())
            text = "skip: no loopback in the namespace";
        else
            text = body();
        _exit(write(out[1], text.data(), text.size()) == ssize_t(text.size()) ? 0 : 1);
    }
    close(out[1]);
    std::string text;
    char buf[256];
    for (ssize_t n; pid > 0 && (n = read(out[0], buf, sizeof buf)) > 0;)
        text.append(buf, size_t(n));
    close(out[0]);
    int status = 0;
    if (pid > 0)
        waitpid(pid, &status, 0);
    return WIFEXITED(status) && WEXITSTATUS(status) == 0 ? text : "child failed: " + text;
}

// The local port of the connection.
uint16_t local_port(const ssock_t *s)
{
    sockaddr_storage a{};
    socklen_t len = sizeof a;
    getsockname(s->fd, reinterpret_cast<sockaddr *>(&a), &len);
    return ntohs(a.ss_family == AF_INET6 ? reinterpret_cast<sockaddr_in6 *>(&a)->sin6_port
                                         : reinterpret_cast<sockaddr_in *>(&a)->sin_port);
}

// "localhost" is ::1, then 127.0.0.1; each address's attempt binds the
// first free port counting down from 1023, so that a held port is passed
// over and a refused ::1 leaves 127.0.0.1 its own count.
TEST(HttpOpen, ReservedPortsCountDownFrom1023OnEveryAddress)
{
    if (geteuid() != 0)
        GTEST_SKIP() << "binding ports below 1024 needs root";
    const std::string seen = in_own_network([] {
        PeerOptions o;
        o.max_connections = 2;
        Peer v4([](Conn &c) { c.read_to_eof(); }, o);
        o.ipv6 = true;
        std::unique_ptr<Peer> v6;
        try {
            v6 = std::make_unique<Peer>([](Conn &c) { c.read_to_eof(); }, o);
        } catch (const std::exception &) {
            return std::string("skip: ::1 is not available");
        }
        std::string text;
        std::vector<ssock_t *> held;
        // Each open keeps its connection, and with it its local port.
        auto open = [&](uint16_t port) {
            ssock_t *s = nullptr;
            const int rc = http_open_socket_reserved("localhost", port, &s, 1);
            if (rc != 0) {
                text += std::to_string(rc) + ";";
                return;
            }
            text += std::string(s->family == AF_INET6 ? "::1" : "127.0.0.1") + " from " +
                    std::to_string(local_port(s)) + (s->use_sslv3 ? "" : " without sslv3") + ";";
            held.push_back(s);
        };
        open(v4.port());               // ::1 refused, then 127.0.0.1
        open(v4.port());               // 1023 held: the next one down on both addresses
        open(v6->port());              // ::1 answers
        open(qn_test::closed_port());  // refused on both: the last one's error
        for (ssock_t *s : held)
            ssock_delete(s);
        return text;
    });
    if (seen.rfind("skip: ", 0) == 0)
        GTEST_SKIP() << seen;
    EXPECT_EQ(seen, "127.0.0.1 from 1023;127.0.0.1 from 1022;::1 from 1021;" +
                        std::to_string(-ECONNREFUSED) + ";");
}

TEST(HttpOpen, TraceLevelTwoPrintsTheHost)
{
    Peer peer(Peer::reply(kOk));
    // The trace level outlives this test, so the previous one is kept and put back at the end.
    int old = http_set_snoop(2);
    ssock_t *s = nullptr;
    testing::internal::CaptureStdout();
    int rc = http_open_socket("127.0.0.1", peer.port(), &s);
    std::string out = testing::internal::GetCapturedStdout();
    http_set_snoop(1);
    testing::internal::CaptureStdout();
    ssock_t *s2 = nullptr;
    Peer peer2(Peer::reply(kOk));
    int rc2 = http_open_socket("127.0.0.1", peer2.port(), &s2);
    std::string out1 = testing::internal::GetCapturedStdout();
    http_set_snoop(old);
    // The results are checked after the level is restored, so a failed open cannot leave tracing
    // switched on for later tests.
    ASSERT_EQ(rc, 0);
    ASSERT_EQ(rc2, 0);
    // The whole output is compared: level 2 prints this one line for the open, and level 1 prints
    // nothing.
    EXPECT_EQ(out, "  host: 127.0.0.1\n");
    EXPECT_EQ(out1, "");
    http_close(s);
    http_close(s2);
}

}  // namespace
