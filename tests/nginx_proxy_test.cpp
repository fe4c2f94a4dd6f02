// The client through a real reverse proxy: nginx terminates TLS in front of
// quilan-serve (chunked replies), with a short idle time-out, few requests
// per connection and Basic authentication of its own. The client verifies
// the proxy's certificate and host name and keeps connections alive.
#include <gtest/gtest.h>

#include <poll.h>

#include <string>
#include <vector>

#include "client/client_internal.h"
#include "client_test_util.h"
#include "http/http_internal.h"
#include "nginx_fixture.h"
#include "platform/ssock.h"
#include "quilan/client.h"
#include "quilan/results.h"
#include "support/serve.h"

namespace {

using qn_test::Result;

// quilan-serve with chunked replies and nginx in front of it; the test is
// skipped when nginx is not installed.
class ThroughNginx : public ::testing::Test {
protected:
    void SetUp() override
    {
        if (qn_test::Nginx::binary().empty())
            GTEST_SKIP() << "nginx is not installed (scripts/install-deps installs nginx-light)";
        qn_test::start_library();
        serve_ = std::make_unique<qn_test::Serve>(std::vector<std::string>{"--chunked-replies"});
        ASSERT_TRUE(serve_->ok()) << serve_->stderr_text();
        qn_test::NginxOptions o;
        o.upstream_port = serve_->port("http");
        nginx_ = std::make_unique<qn_test::Nginx>(o);
        ASSERT_TRUE(nginx_->ok()) << nginx_->problem();
    }

    // A keep-alive HTTPS handle (server type TRUVO: /apis/XMLrequest) that
    // verifies nginx's certificate and host name.
    qn_server_t *open_handle(const char *password = qn_test::kAdminPassword)
    {
        qn_server_t *s = qn_server_open("127.0.0.1", 1, 21);
        EXPECT_EQ(qn_server_set_transport(s, QN_SERVER_TRANSPORT_HTTPS, nullptr, nginx_->port()),
                  1);
        EXPECT_EQ(qn_server_set_server_type(s, QN_SERVER_TYPE_TRUVO), 1);
        EXPECT_EQ(qn_server_set_keep_alive(s, 1), 1);
        EXPECT_EQ(qn_server_set_timeout(s, 5), 1);
        EXPECT_EQ(qn_server_set_server_cert_verification(s, 1), 1);
        EXPECT_TRUE(qn_server_is_hostname_verification_enabled(s));
        EXPECT_EQ(qn_server_set_ca_certs(s, nginx_->cert_file().c_str()), 1);
        EXPECT_EQ(qn_server_set_admin_user(s, qn_test::kAdminUser, password), 1);
        return s;
    }

    std::unique_ptr<qn_test::Serve> serve_;
    std::unique_ptr<qn_test::Nginx> nginx_;
};

struct HandleOwner {
    qn_server_t *s;
    ~HandleOwner() { qn_server_close(s); }
};

Result call(qn_server_t *s) { return Result(qn_server_invoke(s, "volume-list", nullptr)); }

// Six calls in a row (nginx ends each connection after its third request),
// then three calls each after nginx closed the idle connection: every call
// passes, and nginx saw them on the connections the limits imply.
TEST_F(ThroughNginx, KeptConnectionsSurviveRequestLimitsAndIdleCloses)
{
    HandleOwner h{open_handle()};
    for (int i = 0; i < 6; ++i) {
        SCOPED_TRACE(i);
        Result r = call(h.s);
        ASSERT_TRUE(r.passed()) << r.reason();
    }
    for (int i = 0; i < 3; ++i) {
        SCOPED_TRACE(i);
        Result r = call(h.s);
        ASSERT_TRUE(r.passed()) << r.reason();
        ASSERT_NE(h.s->sock, nullptr);
        pollfd p{h.s->sock->fd, POLLIN, 0};
        ASSERT_EQ(poll(&p, 1, 5000), 1) << "nginx did not close the idle connection";
    }
    const std::vector<qn_test::Nginx::Request> seen = nginx_->requests();
    ASSERT_EQ(seen.size(), 9u);
    const long numbers[] = {1, 2, 3, 1, 2, 3, 1, 1, 1};
    for (size_t i = 0; i < seen.size(); ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(seen[i].status, 200);
        EXPECT_EQ(seen[i].number, numbers[i]);
        if (i > 0) {
            EXPECT_EQ(seen[i].connection == seen[i - 1].connection, numbers[i] > 1);
        }
    }
}

// nginx's own 401 page (with its body) is read off the kept connection,
// which then serves the next call.
TEST_F(ThroughNginx, ProxysOwnAuthorizationFailureKeepsTheConnection)
{
    HandleOwner h{open_handle("wrong")};
    Result denied = call(h.s);
    EXPECT_EQ(denied.eno(), 13002);
    EXPECT_EQ(denied.reason(), "HTTP POST - Authorization failed");
    EXPECT_NE(h.s->sock, nullptr);
    ASSERT_EQ(qn_server_set_admin_user(h.s, qn_test::kAdminUser, qn_test::kAdminPassword), 1);
    Result r = call(h.s);
    EXPECT_TRUE(r.passed()) << r.reason();
    const std::vector<qn_test::Nginx::Request> seen = nginx_->requests(2);
    ASSERT_EQ(seen.size(), 2u);
    EXPECT_EQ(seen[0].status, 401);
    EXPECT_EQ(seen[1].status, 200);
    EXPECT_EQ(seen[1].connection, seen[0].connection);
}

// The replies reach the client chunked, without a length: the calls above
// ran over the chunked reader.
TEST_F(ThroughNginx, RepliesArriveChunked)
{
    addrinfo hints{}, *ai = nullptr;
    hints.ai_socktype = SOCK_STREAM;
    ASSERT_EQ(getaddrinfo("127.0.0.1", std::to_string(nginx_->port()).c_str(), &hints, &ai), 0);
    ssock_t *s = ssock_new_ipv6(SSOCK_TYPE_TLS, 5000, ai);
    ASSERT_NE(s, nullptr);
    EXPECT_EQ(ssock_connect_ipv6_with_cert(s, ai, ai->ai_addrlen, nullptr), 0);
    freeaddrinfo(ai);
    const std::string doc = "<?xml version='1.0' encoding='utf-8'?><quilan version='1.21'>"
                            "<volume-list/></quilan>";
    AuthInfo auth{};
    auth.username = const_cast<char *>(qn_test::kAdminUser);
    auth.password = const_cast<char *>(qn_test::kAdminPassword);
    const std::string url =
        "https://127.0.0.1:" + std::to_string(nginx_->port()) + "/apis/XMLrequest";
    strtab_t *headers = nullptr;
    EXPECT_EQ(http_post_request(s, url.c_str(), &auth, doc.c_str(), doc.size(), &headers), 200);
    ASSERT_NE(headers, nullptr);
    EXPECT_STREQ(strtab_get(headers, "Transfer-Encoding"), "chunked");
    EXPECT_EQ(strtab_get(headers, "Content-Length"), nullptr);
    strtab_delete(headers);
    ssock_delete(s);
}

}  // namespace
