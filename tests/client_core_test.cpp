// Library lifecycle, the connection handle, its settings and TLS settings,
// and when a setter drops the handle's cached connection.
#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <functional>
#include <string>
#include <sys/socket.h>
#include <unistd.h>

#include "client/client_internal.h"
#include "platform/ssock.h"
#include "platform/support.h"

namespace {

// A handle that closes itself.
struct Handle {
    // The struct owns this pointer. It is public because the tests pass it to the C functions, and
    // it is null when the open failed.
    qn_server_t *s;
    // Version 1.21 is high enough for both version gates in this suite, 1.7 for a kelmar and 1.15
    // for a pelorin. The tests about the gates pass their own numbers.
    explicit Handle(int major = 1, int minor = 21) : s(qn_server_open("storage1", major, minor)) {}
    // Runs also when an ASSERT leaves the test early. A null s is accepted, because
    // qn_server_close answers null with 0 and EINVAL.
    ~Handle() { qn_server_close(s); }
    // Gives the tests the stored fields themselves, as in h->port, so they can check what a setter
    // wrote without trusting a getter.
    qn_server_t *operator->() const { return s; }
};

// Runs fn with standard error captured and returns what it wrote.
std::string stderr_of(const std::function<void()> &fn)
{
    // Google Test allows one capture of standard error at a time, so calls of this helper must not
    // be nested. An ASSERT inside fn would leave only fn, so the lambdas passed here use EXPECT.
    testing::internal::CaptureStderr();
    fn();
    return testing::internal::GetCapturedStderr();
}

// Puts a live connection into the handle's cache and returns the far end.
int attach_connection(qn_server_t *s)
{
    // fds[0] becomes the library's side and fds[1] the test's side. What happens to one shows on
    // the other without any network.
    int fds[2];
    // Callers check the result with ASSERT_GE(far, 0), so a failed pair stops the test before the
    // handle is judged.
    if (socketpair(AF_UNIX, SOCK_STREAM, 0, fds) != 0)
        return -1;
    // From here the near end belongs to the handle. The tests close only the returned end and
    // leave this one to the library.
    s->sock = ssock_new_fd(fds[0], 0);
    // 1000 is just a non-zero mark: the drop table tells an untouched time (1000) from a reset one
    // (0). Without a connection the time is 0, so that both fields agree.
    s->last_time_used = s->sock ? 1000 : 0;
    return fds[1];
}

// True when the near end of the pair has been closed.
bool far_end_sees_close(int fd)
{
    // At the end of the stream recv returns 0. While the near end is open and silent it returns
    // -1, because MSG_DONTWAIT keeps it from waiting. The test works because nothing is written on
    // the near end: a waiting byte would give 1 and read as "not closed".
    char c;
    return recv(fd, &c, 1, MSG_DONTWAIT) == 0;
}

// ---- Lifecycle -------------------------------------------------------

TEST(ClientLifecycle, StartShutdownAndRestart)
{
    // The started state belongs to the process, so an earlier test could have left it on. This
    // call sets a known starting point.
    qn_shutdown();
    EXPECT_EQ(qn_is_started(), 0);
    qn_shutdown();  // not started: nothing happens
    EXPECT_EQ(qn_is_started(), 0);

    // errno is cleared before a failing call because a successful call need not reset it, and an
    // EINVAL left from earlier would satisfy the check.
    errno = 0;
    // Without a buffer there is nowhere to put the message, so errno carries the reason.
    EXPECT_EQ(qn_startup(nullptr, 10), 0);
    EXPECT_EQ(errno, EINVAL);
    EXPECT_EQ(qn_is_started(), 0);

    // The longest message expected here, "qn_startup failed: already in use", takes 33 characters
    // and a terminator, so 64 bytes hold it uncut.
    char buf[64];
    ASSERT_EQ(qn_startup(buf, sizeof buf), 1);
    EXPECT_EQ(qn_is_started(), 1);
    ASSERT_NE(qn_client_platform(), nullptr);
    EXPECT_STREQ(qn_client_platform(), util_platform_info());

    // Eight bytes hold seven characters and the terminator, so the message must arrive as
    // "qn_star". The fill with 'x' makes a missing terminator show up as a wrong text.
    char small[8];
    std::memset(small, 'x', sizeof small);
    // Both start functions share one started state: a start through either is refused while the
    // library is running.
    EXPECT_EQ(qn_startup_without_broxadmin(small, sizeof small), 0);
    EXPECT_STREQ(small, "qn_star");
    EXPECT_EQ(qn_startup(buf, sizeof buf), 0);
    EXPECT_STREQ(buf, "qn_startup failed: already in use");
    errno = 0;
    // The argument check gives the same answer on a running library, and the refused call does not
    // stop it.
    EXPECT_EQ(qn_startup(nullptr, 10), 0);
    EXPECT_EQ(errno, EINVAL);
    EXPECT_EQ(qn_is_started(), 1);

    // The application name takes no handle: it belongs to the whole library. Setting it again
    // replaces the old text.
    ASSERT_EQ(qn_server_set_application_name("inventory"), 1);
    EXPECT_STREQ(qn_server_get_application_name(), "inventory");
    ASSERT_EQ(qn_server_set_application_name("billing"), 1);
    EXPECT_STREQ(qn_server_get_application_name(), "billing");
    errno = 0;
    EXPECT_EQ(qn_server_set_application_name(nullptr), 0);
    EXPECT_EQ(errno, EINVAL);

    // One shutdown is enough after one successful and three refused starts, so a refused start
    // does not count as a use that has to be given back.
    qn_shutdown();
    EXPECT_EQ(qn_is_started(), 0);
    EXPECT_EQ(qn_client_platform(), nullptr);
    EXPECT_EQ(qn_server_get_application_name(), nullptr);

    // A restart has to build the platform text again, since the shutdown cleared it. The last
    // shutdown leaves the library stopped for the tests that follow.
    ASSERT_EQ(qn_startup(buf, sizeof buf), 1);
    EXPECT_STREQ(qn_client_platform(), util_platform_info());
    qn_shutdown();
}

// ---- Handle ------------------------------------------------------------

TEST(ClientHandle, OpenGivesDocumentedDefaults)
{
    // Version 0.0 is accepted at opening. Only setters that need a minimum version look at it
    // later.
    Handle h(0, 0);
    ASSERT_NE(h.s, nullptr);
    EXPECT_STREQ(h->host, "storage1");
    EXPECT_EQ(h->major, 0);
    EXPECT_EQ(h->minor, 0);
    EXPECT_EQ(qn_server_get_style(h.s), QN_STYLE_LOGIN_PASSWORD);
    EXPECT_EQ(qn_server_get_transport_type(h.s), QN_SERVER_TRANSPORT_HTTPS);
    EXPECT_EQ(qn_server_get_port(h.s), 443);
    // The default of 0 matters for the order of calls: with a time-out set, a later choice of
    // HTTPS is refused.
    EXPECT_EQ(qn_server_get_timeout(h.s), 0);
    EXPECT_EQ(qn_server_get_debugstyle(h.s), QN_NO_DEBUG);
    EXPECT_EQ(qn_server_get_keep_alive(h.s), 0);
    EXPECT_EQ(qn_server_get_host_lookup(h.s), 1);
    EXPECT_EQ(h->servertype, QN_SERVER_TYPE_DORVAN);
    EXPECT_STREQ(h->urlformat, "http://[%s]:%d/servlets/quilan.servlets.admin.XMLrequest_dorvan");
    // Two forms of "not set" live side by side: the namespace is an empty string, the user name a
    // null pointer.
    EXPECT_STREQ(h->ns, "");
    EXPECT_EQ(h->cert_info, nullptr);
    EXPECT_EQ(h->sock, nullptr);
    EXPECT_EQ(h->username, nullptr);
    EXPECT_EQ(h->use_sslv3, 0);

    errno = 0;
    EXPECT_EQ(qn_server_open(nullptr, 1, 0), nullptr);
    EXPECT_EQ(errno, EINVAL);
    errno = 0;
    // Closing null is an error that is reported, not a crash. The Handle destructor relies on this
    // after a failed open.
    EXPECT_EQ(qn_server_close(nullptr), 0);
    EXPECT_EQ(errno, EINVAL);
}

// Fails one allocation per round and expects null with ENOMEM each time. The bound of 3 matches
// the three allocations of an open, so a further allocation in qn_server_open needs a higher bound
// here.
TEST(ClientHandle, OpenOutOfMemoryLeavesNothing)
{
    // The record, the host copy and the namespace copy in turn.
    for (long n = 1; n <= 3; ++n) {
        mempool_fail_at(n);
        errno = 0;
        EXPECT_EQ(qn_server_open("h", 1, 0), nullptr) << n;
        EXPECT_EQ(errno, ENOMEM) << n;
        // Zero switches the fault off. It has to happen before the next round and the next test,
        // whose own allocations would otherwise be at risk.
        mempool_fail_at(0);
    }
}

// Closes handles that hold a connection, once in each of the two ways a connection can be kept.
// The handle is gone afterwards, so the far end of the pair is the only place where the effect can
// be seen.
TEST(ClientHandle, CloseClosesCachedConnection)
{
    // A kept HTTP(S) connection.
    qn_server_t *s = qn_server_open("h", 1, 21);
    // The server type comes first, because keep-alive is refused for the default type.
    ASSERT_EQ(qn_server_set_server_type(s, QN_SERVER_TYPE_TRUVO), 1);
    ASSERT_EQ(qn_server_set_keep_alive(s, 1), 1);
    // Set before the connection is attached, since a new client certificate drops a kept HTTPS
    // connection. It also gives the handle a TLS record that the close has to deal with.
    ASSERT_EQ(qn_server_set_client_cert_and_key(s, "/c.pem", nullptr, nullptr), 1);
    int far = attach_connection(s);
    ASSERT_GE(far, 0);
    EXPECT_EQ(qn_server_close(s), 1);
    EXPECT_TRUE(far_end_sees_close(far));
    close(far);

    // A session connection.
    s = qn_server_open("h", 1, 21);
    // The session style keeps its connection without the keep-alive option, so none is set here.
    qn_server_set_style(s, QN_STYLE_QLP);
    far = attach_connection(s);
    ASSERT_GE(far, 0);
    EXPECT_EQ(qn_server_close(s), 1);
    EXPECT_TRUE(far_end_sees_close(far));
    close(far);
}

// Checks who owns what in the TLS record, that it can be freed twice in a row, and that a failed
// creation leaves the handle without one.
TEST(ClientHandle, CertInfoRecordBorrowsHostAndFreesTwiceHarmlessly)
{
    Handle h;
    ASSERT_EQ(qn_server_init_cert_info(h.s), 1);
    ASSERT_NE(h->cert_info, nullptr);
    // The addresses are compared, not the texts: the record points at the handle's own host
    // string. Freeing the record must leave that string alone, and the record must not outlive the
    // handle.
    EXPECT_EQ(h->cert_info->host, h->host);
    EXPECT_EQ(h->cert_info->need_client_auth, 0);
    EXPECT_EQ(h->cert_info->cert_file, nullptr);
    // The text is put in pool memory, not set to a literal, because the record is about to be
    // freed together with what it holds.
    h->cert_info->err_info = mempool_strdup(mempool_default(), "handshake failed");
    qn_server_free_cert_info(h.s);
    EXPECT_EQ(h->cert_info, nullptr);
    // The second call is harmless only because the first one set the pointer to null.
    qn_server_free_cert_info(h.s);
    EXPECT_EQ(h->cert_info, nullptr);

    // The first allocation is the record itself. When it fails, the pointer stays null, so no
    // half-built record can be seen.
    mempool_fail_at(1);
    errno = 0;
    EXPECT_EQ(qn_server_init_cert_info(h.s), 0);
    mempool_fail_at(0);
    EXPECT_EQ(errno, ENOMEM);
    EXPECT_EQ(h->cert_info, nullptr);
}

// ---- Settings: arguments, errors and effects ----------------------------

TEST(ClientSettings, TimeoutAndTransportOrder)
{
    Handle h;
    errno = 0;
    EXPECT_EQ(qn_server_set_timeout(h.s, -1), 0);
    EXPECT_EQ(errno, EINVAL);
    EXPECT_EQ(qn_server_set_timeout(h.s, 0), 1);
    EXPECT_EQ(qn_server_set_timeout(h.s, 30), 1);
    EXPECT_EQ(qn_server_get_timeout(h.s), 30);
    // HTTPS must be chosen before a time-out is set; HTTP is accepted.
    errno = 0;
    // The handle is on HTTPS already, and the call is still refused: the setter judges the request
    // against the time-out, not whether anything would change.
    EXPECT_EQ(qn_server_set_transport_type(h.s, QN_SERVER_TRANSPORT_HTTPS, nullptr), 0);
    EXPECT_EQ(errno, EINVAL);
    EXPECT_EQ(qn_server_set_transport_type(h.s, QN_SERVER_TRANSPORT_HTTP, nullptr), 1);
    EXPECT_EQ(qn_server_get_transport_type(h.s), QN_SERVER_TRANSPORT_HTTP);
    errno = 0;
    // The result 0 is also the valid value "no time-out", so only errno tells a null handle apart.
    EXPECT_EQ(qn_server_get_timeout(nullptr), 0);
    EXPECT_EQ(errno, EINVAL);
}

// Each server type brings its own URL format, and KARVA changes the transport and the port as
// well. The refused types at the end must change nothing.
TEST(ClientSettings, ServerTypeSetsUrlFormatAndKarvaForcesHttps)
{
    // The formats expected here are the bracketed ones although the host is a plain name: the
    // setter does not look at the host.
    struct {
        qn_server_type_t type;
        const char *urlformat;
    } const cases[] = {
        {QN_SERVER_TYPE_DORVAN, "http://[%s]:%d/servlets/quilan.servlets.admin.XMLrequest_dorvan"},
        {QN_SERVER_TYPE_JORVELLE, "http://[%s]:%d/servlets/quilan.servlets.admin.XMLrequest"},
        {QN_SERVER_TYPE_PELLIX, "http://[%s]:%d/apis/XMLrequest"},
        {QN_SERVER_TYPE_TRUVO, "http://[%s]:%d/apis/XMLrequest"},
        {QN_SERVER_TYPE_SKENDA, "http://[%s]:%d/servlets/quilan.servlets.admin.XMLrequest_dorvan"},
        {QN_SERVER_TYPE_KARVA, "https://[%s]:%d/apis/XMLrequest"},
    };
    for (const auto &c : cases) {
        // A fresh handle per row keeps the HTTPS that KARVA forces from reaching another row.
        Handle h;
        // Starts away from the defaults. On a handle already at HTTPS and 443, the switch made by
        // KARVA would not be visible.
        ASSERT_EQ(qn_server_set_transport(h.s, QN_SERVER_TRANSPORT_HTTP, nullptr, 80), 1);
        EXPECT_EQ(qn_server_set_server_type(h.s, c.type), 1) << c.type;
        EXPECT_EQ(h->servertype, c.type);
        EXPECT_STREQ(h->urlformat, c.urlformat);
        // With KARVA the pair HTTP and 80 becomes HTTPS and 443. With TRUVO, for example, it stays
        // HTTP and 80.
        bool karva = c.type == QN_SERVER_TYPE_KARVA;
        EXPECT_EQ(h->transport, karva ? QN_SERVER_TRANSPORT_HTTPS : QN_SERVER_TRANSPORT_HTTP);
        EXPECT_EQ(h->port, karva ? 443 : 80);
    }

    Handle h;
    // PELLIX differs from the default type, so a refused call that fell back to the defaults would
    // be noticed as well as one that stored the bad value.
    ASSERT_EQ(qn_server_set_server_type(h.s, QN_SERVER_TYPE_PELLIX), 1);
    errno = 0;
    EXPECT_EQ(qn_server_set_server_type(h.s, static_cast<qn_server_type_t>(6)), 0);
    EXPECT_EQ(errno, EINVAL);
    EXPECT_EQ(qn_server_set_server_type(h.s, static_cast<qn_server_type_t>(7)), 0);
    EXPECT_EQ(h->servertype, QN_SERVER_TYPE_PELLIX);
    EXPECT_STREQ(h->urlformat, "http://[%s]:%d/apis/XMLrequest");

    // The bond between KARVA and HTTPS holds in both orders: choosing KARVA on HTTP moves the
    // transport, while choosing HTTP on KARVA is refused.
    ASSERT_EQ(qn_server_set_server_type(h.s, QN_SERVER_TYPE_KARVA), 1);
    errno = 0;
    std::string err = stderr_of([&] {
        EXPECT_EQ(qn_server_set_transport_type(h.s, QN_SERVER_TRANSPORT_HTTP, nullptr), 0);
    });
    EXPECT_EQ(errno, EINVAL);
    EXPECT_EQ(err, "'QN_SERVER_TYPE_KARVA' does not support 'QN_SERVER_TRANSPORT_HTTP'\n");
    EXPECT_EQ(h->transport, QN_SERVER_TRANSPORT_HTTPS);
}

// An empty text clears its field, while a null pointer is an error. The pair is replaced as a
// whole or not at all.
TEST(ClientSettings, AdminUserStoresEmptyAsUnset)
{
    Handle h;
    ASSERT_EQ(qn_server_set_admin_user(h.s, "root", ""), 1);
    EXPECT_STREQ(h->username, "root");
    EXPECT_EQ(h->password, nullptr);
    ASSERT_EQ(qn_server_set_admin_user(h.s, "admin", "secret"), 1);
    EXPECT_STREQ(h->username, "admin");
    EXPECT_STREQ(h->password, "secret");
    // Both texts are empty, so this call removes the pair stored just before.
    ASSERT_EQ(qn_server_set_admin_user(h.s, "", ""), 1);
    EXPECT_EQ(h->username, nullptr);
    EXPECT_EQ(h->password, nullptr);

    // Values for the failures below to leave in place.
    ASSERT_EQ(qn_server_set_admin_user(h.s, "keep", "kept"), 1);
    for (auto args : {std::pair<const char *, const char *>{nullptr, "p"}, {"u", nullptr}}) {
        errno = 0;
        EXPECT_EQ(qn_server_set_admin_user(h.s, args.first, args.second), 0);
        EXPECT_EQ(errno, EINVAL);
    }
    // The second copy fails: the first is released, the old pair stays.
    mempool_fail_at(2);
    errno = 0;
    // Both copies are made before a field is touched. That is why the user name is still "keep"
    // although the copy of "new" had succeeded.
    EXPECT_EQ(qn_server_set_admin_user(h.s, "new", "pass"), 0);
    mempool_fail_at(0);
    EXPECT_EQ(errno, ENOMEM);
    EXPECT_STREQ(h->username, "keep");
    EXPECT_STREQ(h->password, "kept");
}

// A namespace may have up to 30 characters: 30 are stored, 31 are refused and leave the earlier
// value.
TEST(ClientSettings, NamespaceLengthLimit)
{
    Handle h;
    EXPECT_EQ(qn_server_namespace(h.s, "p1"), 1);
    EXPECT_STREQ(h->ns, "p1");
    const std::string thirty(30, 'n');
    EXPECT_EQ(qn_server_namespace(h.s, thirty.c_str()), 1);
    errno = 0;
    EXPECT_EQ(qn_server_namespace(h.s, (thirty + "x").c_str()), 0);
    EXPECT_EQ(errno, EINVAL);
    EXPECT_EQ(h->ns, thirty);
    // Null is refused, while the empty text on the next line is the way to clear the namespace.
    EXPECT_EQ(qn_server_namespace(h.s, nullptr), 0);
    EXPECT_EQ(qn_server_namespace(h.s, ""), 1);
    EXPECT_STREQ(h->ns, "");
}

TEST(ClientSettings, StylesSetTransportAndTlsRecord)
{
    Handle h;
    // One call sets four things: the style, the QLP transport, port 0 and host lookup off. The
    // lookup may be switched back on afterwards, as long as the style stays.
    qn_server_set_style(h.s, QN_STYLE_QLP);
    EXPECT_EQ(qn_server_get_style(h.s), QN_STYLE_QLP);
    EXPECT_EQ(h->transport, QN_SERVER_TRANSPORT_QLP);
    EXPECT_EQ(h->port, 0);
    EXPECT_EQ(qn_server_get_host_lookup(h.s), 0);
    EXPECT_EQ(qn_server_set_host_lookup(h.s, 1), 1);
    EXPECT_EQ(qn_server_get_host_lookup(h.s), 1);

    // Leaving the session style keeps its transport and port.
    qn_server_set_style(h.s, QN_STYLE_HOSTSEQUIV);
    EXPECT_EQ(h->style, QN_STYLE_HOSTSEQUIV);
    EXPECT_EQ(h->transport, QN_SERVER_TRANSPORT_QLP);
    EXPECT_EQ(h->port, 0);

    errno = 0;
    // Outside the session style the lookup cannot be set. This refusal leaves errno at 0, so a
    // caller can tell it only by the result.
    EXPECT_EQ(qn_server_set_host_lookup(h.s, 1), 0);
    EXPECT_EQ(errno, 0);

    // The certificate style brings its own transport, HTTPS, and a TLS record with all three
    // checks switched on. The login style set below takes the record away again.
    qn_server_set_style(h.s, QN_STYLE_CERTIFICATE);
    EXPECT_EQ(h->style, QN_STYLE_CERTIFICATE);
    EXPECT_EQ(h->transport, QN_SERVER_TRANSPORT_HTTPS);
    ASSERT_NE(h->cert_info, nullptr);
    EXPECT_EQ(h->cert_info->need_client_auth, 1);
    EXPECT_EQ(h->cert_info->need_server_auth, 1);
    EXPECT_EQ(h->cert_info->need_hostname_verification, 1);
    qn_server_set_style(h.s, QN_STYLE_LOGIN_PASSWORD);
    EXPECT_EQ(h->cert_info, nullptr);

    // The certificate style goes ahead although HTTPS is refused (time-out
    // set), but not when its record cannot be made.
    Handle t;
    ASSERT_EQ(qn_server_set_transport_type(t.s, QN_SERVER_TRANSPORT_HTTP, nullptr), 1);
    // The time-out is what makes HTTPS unavailable for the certificate style. HTTP was chosen
    // first, so the test can see that the transport did not move.
    ASSERT_EQ(qn_server_set_timeout(t.s, 5), 1);
    // The record is made before the style is stored. With this first allocation failing, the style
    // is still LOGIN_PASSWORD afterwards.
    mempool_fail_at(1);
    qn_server_set_style(t.s, QN_STYLE_CERTIFICATE);
    mempool_fail_at(0);
    EXPECT_EQ(t->style, QN_STYLE_LOGIN_PASSWORD);
    EXPECT_EQ(t->cert_info, nullptr);
    // The same call without the fault changes the style and makes the record but leaves the
    // transport on HTTP, so the style alone does not prove that HTTPS is in use.
    qn_server_set_style(t.s, QN_STYLE_CERTIFICATE);
    EXPECT_EQ(t->style, QN_STYLE_CERTIFICATE);
    EXPECT_EQ(t->transport, QN_SERVER_TRANSPORT_HTTP);
    ASSERT_NE(t->cert_info, nullptr);

    // Unknown styles are stored; invocation refuses them.
    qn_server_set_style(t.s, static_cast<qn_style_t>(7));
    // The odd number is kept as it came, and the TLS record goes, as it does when the login style
    // is set.
    EXPECT_EQ(t->style, 7);
    EXPECT_EQ(t->cert_info, nullptr);
}

// Checks the limits of the setter that takes a port, the copy it makes of the transport argument,
// and the session transports, which go through the other setter.
TEST(ClientSettings, TransportWithPort)
{
    Handle h;
    // The two session transports are refused with a port of 100. For HTTP, 0 and 65536 lie one
    // step outside the accepted range of 1 to 65535.
    for (auto [transport, port] : {std::pair{QN_SERVER_TRANSPORT_QLP, 100},
                                   {QN_SERVER_TRANSPORT_QLPS, 100},
                                   {QN_SERVER_TRANSPORT_HTTP, 0},
                                   {QN_SERVER_TRANSPORT_HTTP, 65536}}) {
        errno = 0;
        EXPECT_EQ(qn_server_set_transport(h.s, transport, nullptr, port), 0) << transport << port;
        EXPECT_EQ(errno, EINVAL);
    }
    // After four refusals the defaults are still there, so the arguments are checked before
    // anything is stored.
    EXPECT_EQ(h->transport, QN_SERVER_TRANSPORT_HTTPS);
    EXPECT_EQ(h->port, 443);

    tqd_setopt_t arg{};
    // The address points to nothing and is never followed. It only has to come back unchanged from
    // the handle's copy.
    arg.ssl.ctx = reinterpret_cast<struct ssl_ctx_st *>(0x1234);
    ASSERT_EQ(qn_server_set_transport(h.s, QN_SERVER_TRANSPORT_HTTP, &arg, 8080), 1);
    EXPECT_EQ(h->transport, QN_SERVER_TRANSPORT_HTTP);
    EXPECT_EQ(h->port, 8080);
    ASSERT_NE(h->transportarg, nullptr);
    // The handle holds a copy, so the caller's variable may go out of scope after the call.
    EXPECT_NE(h->transportarg, &arg);
    EXPECT_EQ(h->transportarg->ssl.ctx, arg.ssl.ctx);
    // The transport stays the same here, yet passing null still removes the argument stored
    // earlier.
    ASSERT_EQ(qn_server_set_transport_type(h.s, QN_SERVER_TRANSPORT_HTTP, nullptr), 1);
    EXPECT_EQ(h->transportarg, nullptr);

    for (int port : {0, 65536}) {
        errno = 0;
        EXPECT_EQ(qn_server_set_port(h.s, port), 0);
        EXPECT_EQ(errno, EINVAL);
    }
    EXPECT_EQ(qn_server_set_port(h.s, 65535), 1);

    // A session transport through the type setter: style, port 0, no lookup.
    ASSERT_EQ(qn_server_set_transport_type(h.s, QN_SERVER_TRANSPORT_QLPS, nullptr), 1);
    // The link between style and transport works both ways: set_style picks the transport, and a
    // session transport picks the style. The port goes from 65535 to 0.
    EXPECT_EQ(h->style, QN_STYLE_QLP);
    EXPECT_EQ(h->transport, QN_SERVER_TRANSPORT_QLPS);
    EXPECT_EQ(h->port, 0);
    EXPECT_EQ(h->look_up_host, 0);
}

// The major number decides first. Version 2.0 passes both gates although its minor number is 0,
// and 0.99 fails although 99 is more than 15. The pairs 1.6 and 1.7, and 1.14 and 1.15, sit on
// either side of each limit.
TEST(ClientSettings, KelmarAndPelorinNeedVersion)
{
    const std::string kelmar_msg =
        "Error: BRELIX version must be at least 1.7 to send API to a kelmar\n";
    const std::string pelorin_msg =
        "Error: BRELIX version must be at least 1.15 to send API to a pelorin\n";
    struct {
        int major, minor;
        bool pelorin;
        int result;
        std::string message;
    } const cases[] = {
        {1, 6, false, 0, kelmar_msg},  {1, 7, false, 1, ""}, {1, 14, true, 0, pelorin_msg},
        {1, 15, true, 1, ""},          {2, 0, false, 1, ""}, {2, 0, true, 1, ""},
        {0, 99, true, 0, pelorin_msg},
    };
    for (const auto &c : cases) {
        Handle h(c.major, c.minor);
        errno = 0;
        std::string err = stderr_of([&] {
            int r = c.pelorin ? qn_server_set_pelorin(h.s, "k1") : qn_server_set_kelmar(h.s, "k1");
            EXPECT_EQ(r, c.result) << c.major << "." << c.minor;
        });
        EXPECT_EQ(err, c.message);
        // A version that is too low is reported on standard error and by the result 0, but errno
        // is left alone, unlike for a null name below.
        EXPECT_EQ(errno, 0);
        if (c.result) {
            // Either setter fills the same field, so the pelorin getter also returns a name given
            // as a kelmar.
            EXPECT_STREQ(qn_server_get_pelorin(h.s), "k1");
        } else {
            EXPECT_EQ(qn_server_get_pelorin(h.s), nullptr);
        }
    }

    Handle h(2, 0);
    // With one shared field the last call wins: "pel" is replaced by "kel".
    ASSERT_EQ(qn_server_set_pelorin(h.s, "pel"), 1);
    ASSERT_EQ(qn_server_set_kelmar(h.s, "kel"), 1);
    EXPECT_STREQ(qn_server_get_pelorin(h.s), "kel");
    errno = 0;
    EXPECT_EQ(qn_server_set_kelmar(h.s, nullptr), 0);
    EXPECT_EQ(errno, EINVAL);
    EXPECT_EQ(qn_server_get_pelorin(nullptr), nullptr);
}

// Covers the text settings that route or label a request, and how they treat null, a repeated call
// and a failed copy.
TEST(ClientSettings, RoutingTexts)
{
    Handle h(2, 0);
    errno = 0;
    // A target name needs a kelmar or pelorin to go through. Without one it is refused, and after
    // the kelmar is set the same call succeeds.
    EXPECT_EQ(qn_server_set_target_pelorin_name(h.s, "tp"), 0);
    EXPECT_EQ(errno, EINVAL);
    ASSERT_EQ(qn_server_set_kelmar(h.s, "k"), 1);
    EXPECT_EQ(qn_server_set_target_pelorin_name(h.s, "tp"), 1);
    EXPECT_STREQ(qn_server_get_target_pelorin_name(h.s), "tp");
    EXPECT_EQ(qn_server_set_originator_id(h.s, "o1"), 1);
    EXPECT_STREQ(qn_server_get_originator_id(h.s), "o1");
    EXPECT_EQ(qn_server_set_target_cluster_uuid(h.s, "u1"), 1);
    EXPECT_STREQ(qn_server_get_target_cluster_uuid(h.s), "u1");
    EXPECT_EQ(qn_server_set_caller_intent(h.s, "first"), 1);
    EXPECT_EQ(qn_server_set_caller_intent(h.s, "second"), 1);
    EXPECT_STREQ(h->caller_intent, "second");
    EXPECT_EQ(qn_server_set_caller_app_name(h.s, "app"), 1);
    EXPECT_STREQ(h->caller_app_name, "app");

    using setter = int (*)(qn_server_t *, const char *);
    for (setter set :
         {setter(qn_server_set_originator_id), setter(qn_server_set_target_cluster_uuid),
          setter(qn_server_set_target_pelorin_name), setter(qn_server_set_caller_intent),
          setter(qn_server_set_caller_app_name)}) {
        errno = 0;
        EXPECT_EQ(set(h.s, nullptr), 0);
        EXPECT_EQ(errno, EINVAL);
        errno = 0;
        EXPECT_EQ(set(nullptr, "x"), 0);
        EXPECT_EQ(errno, EINVAL);
    }
    // A failed copy leaves the field empty.
    mempool_fail_at(1);
    errno = 0;
    // The old text "o1" is gone before the copy is tried. This differs from
    // qn_server_set_admin_user, which keeps the old pair when a copy fails.
    EXPECT_EQ(qn_server_set_originator_id(h.s, "o2"), 0);
    mempool_fail_at(0);
    EXPECT_EQ(errno, ENOMEM);
    EXPECT_EQ(qn_server_get_originator_id(h.s), nullptr);

    // Text getters on a null handle leave errno alone, except the raw reply.
    errno = 0;
    EXPECT_EQ(qn_server_get_originator_id(nullptr), nullptr);
    EXPECT_EQ(qn_server_get_target_cluster_uuid(nullptr), nullptr);
    EXPECT_EQ(qn_server_get_target_pelorin_name(nullptr), nullptr);
    EXPECT_EQ(errno, 0);
    EXPECT_EQ(qn_server_get_raw_xml_output(nullptr), nullptr);
    EXPECT_EQ(errno, EINVAL);

    qn_server_set_raw_xml_output(h.s, "<quilan/>");
    EXPECT_STREQ(qn_server_get_raw_xml_output(h.s), "<quilan/>");
    // The debug style is not checked against the named values: 3 is stored and read back as it is.
    qn_server_set_debugstyle(h.s, static_cast<qn_debug_style_t>(3));
    EXPECT_EQ(qn_server_get_debugstyle(h.s), 3);
}

// The server type is checked before the flag, and a refusal also goes to standard error.
TEST(ClientSettings, KeepAliveOnlyForTruvoAndKarva)
{
    const std::string type_msg =
        "keep alive option can only be enabled for TRUVO or KARVA server type\n";
    Handle h;
    // Even switching the option off is refused for the default server type, so the message depends
    // on the type and not on the value.
    for (int enable : {0, 1}) {
        errno = 0;
        std::string err = stderr_of([&] { EXPECT_EQ(qn_server_set_keep_alive(h.s, enable), 0); });
        EXPECT_EQ(err, type_msg);
        EXPECT_EQ(errno, EINVAL);
    }
    ASSERT_EQ(qn_server_set_server_type(h.s, QN_SERVER_TYPE_TRUVO), 1);
    errno = 0;
    // The type is now accepted, so the check of the flag itself is reached: 2 is neither 0 nor 1.
    std::string err = stderr_of([&] { EXPECT_EQ(qn_server_set_keep_alive(h.s, 2), 0); });
    EXPECT_EQ(err, "Invalid flag for keep alive enable\n");
    EXPECT_EQ(errno, EINVAL);
    EXPECT_EQ(qn_server_set_keep_alive(h.s, 1), 1);
    EXPECT_EQ(qn_server_get_keep_alive(h.s), 1);
    ASSERT_EQ(qn_server_set_server_type(h.s, QN_SERVER_TYPE_KARVA), 1);
    EXPECT_EQ(qn_server_set_keep_alive(h.s, 0), 1);

    errno = 0;
    // The getter prints the same line as the setter, which is why the captured text holds it
    // twice.
    err = stderr_of([&] {
        EXPECT_EQ(qn_server_set_keep_alive(nullptr, 1), 0);
        EXPECT_EQ(qn_server_get_keep_alive(nullptr), 0);
    });
    EXPECT_EQ(err, "server context cannot be NULL\nserver context cannot be NULL\n");
    EXPECT_EQ(errno, EINVAL);
}

// ---- TLS settings --------------------------------------------------------

TEST(ClientTlsSettings, ServerAndHostnameVerification)
{
    Handle h;
    // Switching off what is already off succeeds and creates no TLS record.
    EXPECT_EQ(qn_server_set_server_cert_verification(h.s, 0), 1);
    EXPECT_EQ(h->cert_info, nullptr);

    // The host name is checked against the server's certificate, so without server verification
    // this setting is refused, even when the value is 0.
    std::string err = stderr_of([&] { EXPECT_EQ(qn_server_set_hostname_verification(h.s, 0), 0); });
    EXPECT_EQ(err, "Server certificate verification is not enabled\n");

    // Switching on server verification also switches on the host-name check. Whether the client
    // has to show a certificate is a separate matter and stays off.
    ASSERT_EQ(qn_server_set_server_cert_verification(h.s, 1), 1);
    ASSERT_NE(h->cert_info, nullptr);
    EXPECT_EQ(h->cert_info->need_server_auth, 1);
    EXPECT_EQ(h->cert_info->need_hostname_verification, 1);
    EXPECT_EQ(h->cert_info->need_client_auth, 0);
    EXPECT_EQ(qn_server_is_server_cert_verification_enabled(h.s), 1);

    // The host-name check can be given up alone, while the certificate is still verified.
    EXPECT_EQ(qn_server_set_hostname_verification(h.s, 0), 1);
    EXPECT_EQ(qn_server_is_hostname_verification_enabled(h.s), 0);
    EXPECT_EQ(qn_server_is_server_cert_verification_enabled(h.s), 1);
    // Switched on again so that the next call has something to clear: ending server verification
    // must end the host-name check too.
    EXPECT_EQ(qn_server_set_hostname_verification(h.s, 1), 1);
    EXPECT_EQ(qn_server_set_server_cert_verification(h.s, 0), 1);
    EXPECT_EQ(qn_server_is_hostname_verification_enabled(h.s), 0);
    EXPECT_EQ(qn_server_is_server_cert_verification_enabled(h.s), 0);

    // These rows need the state left above, with server verification off. The second row shows
    // that the flag is checked first: the value 2 gets the flag message although verification is
    // not enabled.
    struct {
        // The lambdas hold h by reference, so they must be called while this handle is alive.
        std::function<int()> call;
        std::string message;
    } const refused[] = {
        {[&] { return qn_server_set_server_cert_verification(h.s, 2); },
         "Invalid flag for server cert verification enable\n"},
        {[&] { return qn_server_set_hostname_verification(h.s, 2); },
         "Invalid flag specified for server cert verification enable\n"},
        {[&] { return qn_server_set_hostname_verification(h.s, 1); },
         "Server certificate verification is not enabled\n"},
    };
    for (const auto &r : refused) {
        errno = 0;
        std::string out = stderr_of([&] { EXPECT_EQ(r.call(), 0); });
        EXPECT_EQ(out, r.message);
        EXPECT_EQ(errno, EINVAL);
    }

    Handle plain;
    ASSERT_EQ(qn_server_set_transport(plain.s, QN_SERVER_TRANSPORT_HTTP, nullptr, 80), 1);
    errno = 0;
    // The transport is checked before a TLS record is made, so the refused call leaves cert_info
    // null.
    err = stderr_of([&] { EXPECT_EQ(qn_server_set_server_cert_verification(plain.s, 1), 0); });
    EXPECT_EQ(err, "Server certificate verification can only be enabled or disabled for HTTPS "
                   "transport type.\n");
    EXPECT_EQ(errno, EINVAL);
    EXPECT_EQ(plain->cert_info, nullptr);

    errno = 0;
    EXPECT_EQ(qn_server_is_server_cert_verification_enabled(nullptr), 0);
    EXPECT_EQ(errno, EINVAL);
}

// Follows one TLS record through its setters, through a failed copy and to its end when the handle
// leaves HTTPS.
TEST(ClientTlsSettings, CertificatesAndCaFile)
{
    Handle h;
    // With no key file given, the certificate's path serves for both, and the missing password
    // becomes an empty string, not null.
    ASSERT_EQ(qn_server_set_client_cert_and_key(h.s, "/etc/c.pem", nullptr, nullptr), 1);
    // Later calls change this record in place, so the pointer stays good until the transport
    // changes further down. It must not be used after that.
    cert_auth_info *ci = h->cert_info;
    ASSERT_NE(ci, nullptr);
    EXPECT_STREQ(ci->cert_file, "/etc/c.pem");
    EXPECT_STREQ(ci->key_file, "/etc/c.pem");
    EXPECT_STREQ(ci->key_passwd, "");
    // Naming a certificate does not demand client authentication. The certificate style sets that
    // flag.
    EXPECT_EQ(ci->need_client_auth, 0);
    ASSERT_EQ(qn_server_set_client_cert_and_key(h.s, "/c2.pem", "/k2.pem", "pw"), 1);
    EXPECT_STREQ(ci->cert_file, "/c2.pem");
    EXPECT_STREQ(ci->key_file, "/k2.pem");
    EXPECT_STREQ(ci->key_passwd, "pw");
    errno = 0;
    EXPECT_EQ(qn_server_set_client_cert_and_key(h.s, nullptr, "/k", "p"), 0);
    EXPECT_EQ(errno, EINVAL);

    // The key copy fails: the certificate stays, the later fields are null.
    mempool_fail_at(2);
    errno = 0;
    // The three fields are cleared and then filled in order. A failure at the second copy leaves
    // the new certificate without a key or password, so after ENOMEM the three have to be set
    // again together.
    EXPECT_EQ(qn_server_set_client_cert_and_key(h.s, "/c3.pem", "/k3.pem", "pw3"), 0);
    mempool_fail_at(0);
    EXPECT_EQ(errno, ENOMEM);
    EXPECT_STREQ(ci->cert_file, "/c3.pem");
    EXPECT_EQ(ci->key_file, nullptr);
    EXPECT_EQ(ci->key_passwd, nullptr);

    // The directory is written into the record directly, in pool memory, so that the next call has
    // one to remove. Setting a CA file clears the directory.
    ci->ca_dir = mempool_strdup(mempool_default(), "/etc/ca.d");
    ASSERT_EQ(qn_server_set_ca_certs(h.s, "/ca1.pem"), 1);
    ASSERT_EQ(qn_server_set_ca_certs(h.s, "/ca2.pem"), 1);
    EXPECT_STREQ(ci->ca_file, "/ca2.pem");
    EXPECT_EQ(ci->ca_dir, nullptr);
    errno = 0;
    EXPECT_EQ(qn_server_set_ca_certs(h.s, nullptr), 0);
    EXPECT_EQ(errno, EINVAL);

    // Leaving HTTPS discards the record; HTTPS again starts without one.
    ASSERT_EQ(qn_server_set_transport_type(h.s, QN_SERVER_TRANSPORT_HTTP, nullptr), 1);
    // The record is gone here, and coming back to HTTPS does not restore it: the certificate and
    // CA settings have to be made again.
    EXPECT_EQ(h->cert_info, nullptr);
    ASSERT_EQ(qn_server_set_transport_type(h.s, QN_SERVER_TRANSPORT_HTTPS, nullptr), 1);
    EXPECT_EQ(h->cert_info, nullptr);

    // This switch takes any number and returns it as given. The verification and keep-alive
    // switches accept only 0 and 1.
    EXPECT_EQ(qn_server_set_sslv3(h.s, 2), 1);
    EXPECT_EQ(qn_server_is_sslv3_enabled(h.s), 2);
    errno = 0;
    EXPECT_EQ(qn_server_set_sslv3(nullptr, 1), 0);
    EXPECT_EQ(errno, EINVAL);
}

// ---- When a setter drops the cached connection --------------------------

enum class Cached {
    // A QLP session on port 7000, kept without the keep-alive option.
    session,
    // A TRUVO connection with keep-alive, on the default transport HTTPS and port 443.
    kept_https,
    // The same as kept_https, but moved to HTTP on port 80.
    kept_http
};

// One row of the drop table. The loop brings the handle into the state named by cached, runs
// prepare, attaches a connection, runs change and then compares with dropped.
struct DropCase {
    const char *what;
    Cached cached;
    std::function<void(qn_server_t *)> prepare;  // before the connection is cached
    std::function<void(qn_server_t *)> change;
    bool dropped;
};

// Has to run before a connection is attached, because several of these setters would drop it. An
// ASSERT that fails here leaves only this function, and the caller goes on.
void prepare_cached(qn_server_t *s, Cached cached)
{
    if (cached == Cached::session) {
        // The style comes first because it sets the port to 0 and would wipe out the 7000.
        qn_server_set_style(s, QN_STYLE_QLP);
        ASSERT_EQ(qn_server_set_port(s, 7000), 1);
        return;
    }
    ASSERT_EQ(qn_server_set_server_type(s, QN_SERVER_TYPE_TRUVO), 1);
    ASSERT_EQ(qn_server_set_keep_alive(s, 1), 1);
    if (cached == Cached::kept_http) {
        ASSERT_EQ(qn_server_set_transport(s, QN_SERVER_TRANSPORT_HTTP, nullptr, 80), 1);
    }
}

// Stands in for prepare in rows that need no further setup, so the loop can call it without a test
// for empty.
void nothing(qn_server_t *) {}

// Shows for each setter whether the cached connection outlives it. For a kept HTTP(S) connection
// the row counts as a drop only when a value it was built with really changes. A session is also
// dropped when its style or transport is set again to the same value.
TEST(ClientSettings, CachedConnectionDropTable)
{
    // Used as both prepare and change in one row: the second call changes nothing, so the
    // connection stays.
    auto verify_on = [](qn_server_t *s) { qn_server_set_server_cert_verification(s, 1); };
    const DropCase cases[] = {
        {"style, session", Cached::session, nothing,
         [](qn_server_t *s) { qn_server_set_style(s, QN_STYLE_QLP); }, true},
        {"style, kept HTTP", Cached::kept_http, nothing,
         [](qn_server_t *s) { qn_server_set_style(s, QN_STYLE_HOSTSEQUIV); }, false},
        {"style without record, kept HTTPS", Cached::kept_https, nothing,
         [](qn_server_t *s) { qn_server_set_style(s, QN_STYLE_LOGIN_PASSWORD); }, false},
        {"transport type, session", Cached::session, nothing,
         [](qn_server_t *s) { qn_server_set_transport_type(s, QN_SERVER_TRANSPORT_QLP, nullptr); },
         true},
        {"same transport, kept HTTPS", Cached::kept_https, nothing,
         [](qn_server_t *s) {
             // The same value is set again and the connection stays. A session reacts differently:
             // the row above drops it for the transport it already has.
             qn_server_set_transport_type(s, QN_SERVER_TRANSPORT_HTTPS, nullptr);
         },
         false},
        {"other transport, kept HTTPS", Cached::kept_https, nothing,
         [](qn_server_t *s) { qn_server_set_transport(s, QN_SERVER_TRANSPORT_HTTP, nullptr, 443); },
         true},
        {"session transport, kept HTTP", Cached::kept_http, nothing,
         [](qn_server_t *s) { qn_server_set_transport_type(s, QN_SERVER_TRANSPORT_QLPS, nullptr); },
         true},
        {"same port, session", Cached::session, nothing,
         [](qn_server_t *s) { qn_server_set_port(s, 7000); }, false},
        {"other port, session", Cached::session, nothing,
         [](qn_server_t *s) { qn_server_set_port(s, 7001); }, true},
        {"same port, kept HTTP", Cached::kept_http, nothing,
         [](qn_server_t *s) { qn_server_set_port(s, 80); }, false},
        {"other port, kept HTTP", Cached::kept_http, nothing,
         [](qn_server_t *s) { qn_server_set_port(s, 8080); }, true},
        {"host lookup, session", Cached::session, nothing,
         [](qn_server_t *s) { qn_server_set_host_lookup(s, 0); }, true},
        {"host lookup, kept HTTP (refused)", Cached::kept_http, nothing,
         [](qn_server_t *s) { qn_server_set_host_lookup(s, 1); }, false},
        {"keep-alive off", Cached::kept_https, nothing,
         [](qn_server_t *s) { qn_server_set_keep_alive(s, 0); }, true},
        {"keep-alive on again", Cached::kept_https, nothing,
         [](qn_server_t *s) { qn_server_set_keep_alive(s, 1); }, false},
        {"server type, session", Cached::session, nothing,
         [](qn_server_t *s) { qn_server_set_server_type(s, QN_SERVER_TYPE_PELLIX); }, false},
        {"server type, kept HTTPS", Cached::kept_https, nothing,
         [](qn_server_t *s) { qn_server_set_server_type(s, QN_SERVER_TYPE_KARVA); }, false},
        {"karva forces HTTPS, kept HTTP", Cached::kept_http, nothing,
         [](qn_server_t *s) { qn_server_set_server_type(s, QN_SERVER_TYPE_KARVA); }, true},
        {"other settings, kept HTTPS", Cached::kept_https, nothing,
         [](qn_server_t *s) {
             // Five settings share this row, because none of them may touch the connection. If the
             // row fails, run them one at a time to find the cause.
             qn_server_set_timeout(s, 3);
             qn_server_set_admin_user(s, "u", "p");
             qn_server_namespace(s, "ns");
             qn_server_set_caller_intent(s, "i");
             qn_server_set_debugstyle(s, QN_PRINT_DONT_PARSE);
         },
         false},
        // TLS settings apply to new connections only: a kept HTTPS one goes.
        {"client certificate, kept HTTPS", Cached::kept_https, nothing,
         [](qn_server_t *s) { qn_server_set_client_cert_and_key(s, "/c.pem", nullptr, nullptr); },
         true},
        {"client certificate, kept HTTP", Cached::kept_http, nothing,
         [](qn_server_t *s) { qn_server_set_client_cert_and_key(s, "/c.pem", nullptr, nullptr); },
         false},
        {"CA file, kept HTTPS", Cached::kept_https, nothing,
         [](qn_server_t *s) { qn_server_set_ca_certs(s, "/ca.pem"); }, true},
        {"server verification on, kept HTTPS", Cached::kept_https, nothing, verify_on, true},
        {"server verification unchanged, kept HTTPS", Cached::kept_https, verify_on, verify_on,
         false},
        {"server verification already off, kept HTTPS", Cached::kept_https, nothing,
         [](qn_server_t *s) { qn_server_set_server_cert_verification(s, 0); }, false},
        {"host-name verification off, kept HTTPS", Cached::kept_https, verify_on,
         [](qn_server_t *s) { qn_server_set_hostname_verification(s, 0); }, true},
        {"legacy protocol switch, kept HTTPS", Cached::kept_https, nothing,
         [](qn_server_t *s) { qn_server_set_sslv3(s, 1); }, true},
        {"legacy protocol switch unchanged, kept HTTPS", Cached::kept_https, nothing,
         [](qn_server_t *s) { qn_server_set_sslv3(s, 0); }, false},
        {"certificate style, kept HTTPS", Cached::kept_https, nothing,
         [](qn_server_t *s) { qn_server_set_style(s, QN_STYLE_CERTIFICATE); }, true},
        {"leaving certificate style, kept HTTPS", Cached::kept_https,
         [](qn_server_t *s) { qn_server_set_style(s, QN_STYLE_CERTIFICATE); },
         [](qn_server_t *s) { qn_server_set_style(s, QN_STYLE_LOGIN_PASSWORD); }, true},
    };
    for (const auto &c : cases) {
        // All rows pass through the same assertions, so a failure needs the row's text to tell
        // which one it was.
        SCOPED_TRACE(c.what);
        Handle h;
        prepare_cached(h.s, c.cached);
        c.prepare(h.s);
        int far = attach_connection(h.s);
        ASSERT_GE(far, 0);
        // Kept for comparison, so that a connection replaced by another one would not count as
        // kept.
        ssock_t *conn = h->sock;
        // A refused change may print a message. It is thrown away here, because this table judges
        // only the connection.
        stderr_of([&] { c.change(h.s); });
        if (c.dropped) {
            EXPECT_EQ(h->sock, nullptr);
            EXPECT_TRUE(far_end_sees_close(far));
            // The reset of the time is checked for kept HTTP(S) connections only. For a session,
            // the closed connection is what counts.
            if (c.cached != Cached::session) {
                EXPECT_EQ(h->last_time_used, 0u);
            }
        } else {
            EXPECT_EQ(h->sock, conn);
            EXPECT_FALSE(far_end_sees_close(far));
            EXPECT_EQ(h->last_time_used, 1000u);
        }
        // Only the far end is closed here. The near end was closed by the drop, or is closed by
        // the handle at the end of the round.
        close(far);
    }
}

}  // namespace
