// Both address families on every transport: HTTP, HTTPS, QLP, QLP-S and the
// appliance client reach quilan-serve bound to ::1 only or to 127.0.0.1
// only, by literal address and as "localhost" (both loopbacks, only one
// listening); and a host's addresses share the time-out, so that one that
// never answers leaves time for the next.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "appliance_fake.h"
#include "quilan/appliance.h"
#include "quilan/client.h"
#include "quilan/results.h"
#include "support/serve.h"
#include "support/peer.h"
#include "client_test_util.h"
#include "support/replies.h"

namespace {

using qn_test::Result;

// Whether this machine has the IPv6 loopback.
bool have_ipv6_loopback()
{
    int fd = socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return false;
    sockaddr_in6 a{};
    a.sin6_family = AF_INET6;
    a.sin6_addr = in6addr_loopback;
    const bool ok = bind(fd, reinterpret_cast<sockaddr *>(&a), sizeof a) == 0;
    close(fd);
    return ok;
}

constexpr const char *kNoIpv6 = "::1 is not available on this machine";

const qn_server_transport_t kTransports[] = {QN_SERVER_TRANSPORT_HTTP, QN_SERVER_TRANSPORT_HTTPS,
                                             QN_SERVER_TRANSPORT_QLP, QN_SERVER_TRANSPORT_QLPS};

const char *name_of(qn_server_transport_t t)
{
    static const char *const names[] = {"HTTP", "HTTPS", "QLP", "QLP-S"};
    return names[t];
}

// A handle for host on the server's listener of the transport.
qn_test::Handle handle_for(const qn_test::Serve &server, const std::string &host,
                           qn_server_transport_t t)
{
    static const char *const listeners[] = {"http", "https", "qlp", "qlps"};
    qn_test::Handle h(qn_server_open(host.c_str(), 1, 21));
    qn_server_t *s = h.get();
    const int port = server.port(listeners[t]);
    if (t == QN_SERVER_TRANSPORT_QLP || t == QN_SERVER_TRANSPORT_QLPS) {
        EXPECT_EQ(qn_server_set_transport_type(s, t, nullptr), 1);
        EXPECT_EQ(qn_server_set_port(s, port), 1);
        // Literal addresses of either family need no look-up.
        if (host == "localhost") {
            EXPECT_EQ(qn_server_set_host_lookup(s, 1), 1);
        }
    } else {
        EXPECT_EQ(qn_server_set_transport(s, t, nullptr, port), 1);
    }
    EXPECT_EQ(qn_server_set_admin_user(s, qn_test::kAdminUser, qn_test::kAdminPassword), 1);
    return h;
}

// Every transport, then the appliance client (single host and a multi-host
// run over all the hosts), to each host name.
void reach_by_every_transport(const char *bind, const std::vector<std::string> &hosts)
{
    qn_test::Serve server({"--bind", bind});
    ASSERT_TRUE(server.ok()) << server.stderr_text();
    for (const std::string &host : hosts) {
        for (qn_server_transport_t t : kTransports) {
            SCOPED_TRACE(host + " over " + name_of(t));
            qn_test::Handle h = handle_for(server, host, t);
            Result r(qn_server_invoke(h.get(), "server-version", static_cast<char *>(nullptr)));
            EXPECT_TRUE(r.passed()) << r.reason();
        }
    }

    AuthInfo a = appliance_fake::auth();
    const int port = server.port("http");
    ASSERT_EQ(jv_api_set(hosts[0].c_str(), port, &a, "web.title", bind, nullptr), JV_API_SUCCESS);
    appliance_fake::array_ptr items(ptrarray_new(appliance_fake::delete_table));
    for (const std::string &host : hosts) {
        SCOPED_TRACE("appliance client to " + host);
        char value[64] = "";
        EXPECT_EQ(jv_api_show(host.c_str(), port, &a, "web.title", value, sizeof value, nullptr),
                  JV_API_SUCCESS);
        EXPECT_STREQ(value, bind);
        ptrarray_append(items.get(), appliance_fake::host_item(host, port, &a));
    }
    strtab_t *values = nullptr;
    ASSERT_EQ(jv_api_show_multi(items.get(), "web.title", &values, 5), JV_API_SUCCESS);
    appliance_fake::table_ptr owned(values);
    for (const std::string &host : hosts)
        EXPECT_STREQ(strtab_get(values, host.c_str()), bind) << host;
}

class DualStack : public ::testing::Test {
protected:
    void SetUp() override
    {
        qn_test::start_library();
        unsetenv("XMLDEBUG");
    }
};

TEST_F(DualStack, ServerOnIpv6OnlyIsReachedByAddressAndAsLocalhost)
{
    if (!have_ipv6_loopback())
        GTEST_SKIP() << kNoIpv6;
    reach_by_every_transport("::1", {"::1", "localhost"});
}

TEST_F(DualStack, ServerOnIpv4OnlyIsReachedByAddressAndAsLocalhost)
{
    // "localhost" tries ::1 first: refused (or absent), then 127.0.0.1.
    reach_by_every_transport("127.0.0.1", {"127.0.0.1", "localhost"});
}

// A listener that takes no connection: its backlog is full, so the SYNs of
// later connects go unanswered until they time out.
class SilentListener {
public:
    // On addr (::1 or 127.0.0.1) at port (0: any); ok() tells whether it
    // came up.
    SilentListener(int family, uint16_t port)
    {
        fd_ = socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (fd_ < 0)
            return;
        sockaddr_storage ss{};
        socklen_t len;
        if (family == AF_INET6) {
            int one = 1;
            setsockopt(fd_, IPPROTO_IPV6, IPV6_V6ONLY, &one, sizeof one);
            auto *a = reinterpret_cast<sockaddr_in6 *>(&ss);
            a->sin6_family = AF_INET6;
            a->sin6_addr = in6addr_loopback;
            a->sin6_port = htons(port);
            len = sizeof *a;
        } else {
            auto *a = reinterpret_cast<sockaddr_in *>(&ss);
            a->sin_family = AF_INET;
            a->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
            a->sin_port = htons(port);
            len = sizeof *a;
        }
        if (bind(fd_, reinterpret_cast<sockaddr *>(&ss), len) != 0 || listen(fd_, 0) != 0 ||
            getsockname(fd_, reinterpret_cast<sockaddr *>(&ss), &len) != 0) {
            close(fd_);
            fd_ = -1;
            return;
        }
        port_ = ntohs(family == AF_INET6 ? reinterpret_cast<sockaddr_in6 *>(&ss)->sin6_port
                                         : reinterpret_cast<sockaddr_in *>(&ss)->sin_port);
        // Fill the backlog with connections that are never accepted.
        for (int i = 0; i < 4; ++i) {
            int c = socket(family, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
            if (c < 0)
                break;
            (void)!connect(c, reinterpret_cast<sockaddr *>(&ss), len);
            fillers_.push_back(c);
        }
    }
    ~SilentListener()
    {
        for (int c : fillers_)
            close(c);
        if (fd_ >= 0)
            close(fd_);
    }
    bool ok() const { return fd_ >= 0; }
    uint16_t port() const { return port_; }

private:
    int fd_ = -1;
    uint16_t port_ = 0;
    std::vector<int> fillers_;
};

const std::string kPassedDoc = "<?xml version='1.0'?><quilan><results status=\"passed\"/></quilan>";

// A handle for "localhost":port with a one-second time-out.
qn_test::Handle localhost_handle(qn_server_transport_t t, uint16_t port)
{
    qn_test::Handle h(qn_server_open("localhost", 1, 21));
    qn_server_t *s = h.get();
    if (t == QN_SERVER_TRANSPORT_QLP) {
        EXPECT_EQ(qn_server_set_transport_type(s, t, nullptr), 1);
        EXPECT_EQ(qn_server_set_port(s, port), 1);
        EXPECT_EQ(qn_server_set_host_lookup(s, 1), 1);
    } else {
        EXPECT_EQ(qn_server_set_transport(s, t, nullptr, port), 1);
    }
    EXPECT_EQ(qn_server_set_timeout(s, 1), 1);
    return h;
}

TEST_F(DualStack, SilentFirstAddressLeavesTheNextItsShareOfTheTimeOut)
{
    if (!have_ipv6_loopback())
        GTEST_SKIP() << kNoIpv6;
    for (qn_server_transport_t t : {QN_SERVER_TRANSPORT_HTTP, QN_SERVER_TRANSPORT_QLP}) {
        SCOPED_TRACE(name_of(t));
        const bool session = t == QN_SERVER_TRANSPORT_QLP;
        // ::1 swallows the connect; 127.0.0.1 on the same port answers.
        std::unique_ptr<qn_test::Peer> peer;
        std::unique_ptr<SilentListener> silent;
        for (int attempt = 0; attempt < 5 && !(silent && silent->ok()); ++attempt) {
            const std::string reply =
                session ? qn_test::qlp_reply(kPassedDoc) : qn_test::http_reply(kPassedDoc);
            peer = std::make_unique<qn_test::Peer>(qn_test::Peer::reply(reply), qn_test::quick());
            silent = std::make_unique<SilentListener>(AF_INET6, peer->port());
        }
        ASSERT_TRUE(silent->ok()) << "no port free on both loopbacks";
        qn_test::Handle h = localhost_handle(t, peer->port());
        const int64_t t0 = qn_test::now_ms();
        Result r(qn_server_invoke(h.get(), "server-version", static_cast<char *>(nullptr)));
        const int64_t took = qn_test::now_ms() - t0;
        EXPECT_TRUE(r.passed()) << r.reason();
        // The silent address had half of the second, not all of it.
        EXPECT_GE(took, 400);
        EXPECT_LT(took, 900);
    }
}

TEST_F(DualStack, TimeOutBoundsTheWholeSequenceOfAddresses)
{
    if (!have_ipv6_loopback())
        GTEST_SKIP() << kNoIpv6;
    // The one-second time-out, or no time-out and a call deadline of 1 s.
    const struct {
        qn_server_transport_t transport;
        bool call_deadline;
        std::string reason;
    } cases[] = {
        {QN_SERVER_TRANSPORT_HTTP, false, "Can't connect to host (err=110)."},
        {QN_SERVER_TRANSPORT_QLP, false, "QLP - Can't connect to host (110)"},
        {QN_SERVER_TRANSPORT_HTTP, true, "HTTP POST - Call deadline of 1000 ms passed."},
        {QN_SERVER_TRANSPORT_QLP, true, "QLP - Call deadline of 1000 ms passed."},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(std::string(name_of(c.transport)) +
                     (c.call_deadline ? " with a call deadline" : " with a time-out"));
        std::unique_ptr<SilentListener> v4, v6;
        for (int attempt = 0; attempt < 5 && !(v6 && v6->ok()); ++attempt) {
            v4 = std::make_unique<SilentListener>(AF_INET, 0);
            ASSERT_TRUE(v4->ok());
            v6 = std::make_unique<SilentListener>(AF_INET6, v4->port());
        }
        ASSERT_TRUE(v6->ok()) << "no port free on both loopbacks";
        qn_test::Handle h = localhost_handle(c.transport, v4->port());
        if (c.call_deadline) {
            ASSERT_EQ(qn_server_set_timeout(h.get(), 0), 1);
            ASSERT_EQ(qn_server_set_call_deadline(h.get(), 1000), 1);
        }
        const int64_t t0 = qn_test::now_ms();
        Result r(qn_server_invoke(h.get(), "server-version", static_cast<char *>(nullptr)));
        const int64_t took = qn_test::now_ms() - t0;
        EXPECT_FALSE(r.passed());
        EXPECT_EQ(r.reason(), c.reason);
        // Both addresses together within the one second, not one second
        // each (without a time-out the system's own connect time-out, a
        // minute or more, would apply).
        EXPECT_GE(took, 900);
        EXPECT_LT(took, 1500);
    }
}

}  // namespace
