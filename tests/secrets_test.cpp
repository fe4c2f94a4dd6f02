// Planted credentials never show in a trace, a log line, an error text or
// printed output, with every debug switch and trace level on, over HTTP,
// HTTPS, QLP and QLP-S, against the bundled server and against scripted
// peers that fail in various ways. Basic authentication and the session
// header carry the credentials on the wire by design; the wire is not
// checked, everything the process prints is.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "client_test_util.h"
#include "platform/support.h"
#include "quilan/client.h"
#include "quilan/http.h"
#include "quilan/reply.h"
#include "quilan/results.h"
#include "support/serve.h"
#include "support/serve_requests.h"
#include "support/certs.h"
#include "support/peer.h"
#include "support/replies.h"

namespace {

constexpr char kUser[] = "planted-user-5q7v";
constexpr char kPassword[] = "Pl4nted-Pw-x93k";
// A second pair that the server does not know.
constexpr char kWrongPassword[] = "Wr0ng-Pw-m2zr";

std::string base64(const std::string &text)
{
    static const char digits[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out;
    size_t i = 0;
    for (; i + 2 < text.size(); i += 3) {
        unsigned v = static_cast<unsigned char>(text[i]) << 16 |
                     static_cast<unsigned char>(text[i + 1]) << 8 |
                     static_cast<unsigned char>(text[i + 2]);
        for (int k = 18; k >= 0; k -= 6)
            out += digits[(v >> k) & 63];
    }
    if (i + 1 == text.size()) {
        unsigned v = static_cast<unsigned char>(text[i]) << 16;
        out += digits[(v >> 18) & 63];
        out += digits[(v >> 12) & 63];
        out += "==";
    } else if (i + 2 == text.size()) {
        unsigned v = static_cast<unsigned char>(text[i]) << 16 |
                     static_cast<unsigned char>(text[i + 1]) << 8;
        out += digits[(v >> 18) & 63];
        out += digits[(v >> 12) & 63];
        out += digits[(v >> 6) & 63];
        out += '=';
    }
    return out;
}

// The forms in which a secret may leak.
std::vector<std::string> secret_forms()
{
    std::vector<std::string> forms = {kUser, kPassword, kWrongPassword};
    for (const char *pw : {kPassword, kWrongPassword}) {
        const std::string login = std::string(kUser) + ":" + pw;
        forms.push_back(base64(login));
        // Without padding, in case a trace cuts it.
        forms.push_back(base64(login).substr(0, base64(login).find('=')));
    }
    forms.push_back(base64(kPassword).substr(0, 12));
    return forms;
}

void expect_no_secret(const std::string &where, const std::string &text)
{
    for (const std::string &form : secret_forms())
        EXPECT_EQ(text.find(form), std::string::npos) << where << " shows \"" << form << "\":\n"
                                                      << text;
}

// Captures everything written to standard output and standard error (the
// traces, the log lines and the printers all end up there).
class OutputCapture {
public:
    OutputCapture()
    {
        fflush(nullptr);
        path_ = qn_test::temp_dir() + "/capture.txt";
        fd_ = open(path_.c_str(), O_RDWR | O_CREAT | O_TRUNC, 0600);
        saved_out_ = dup(1);
        saved_err_ = dup(2);
        dup2(fd_, 1);
        dup2(fd_, 2);
    }
    ~OutputCapture() { restore(); }
    std::string text()
    {
        restore();
        std::string out;
        std::ifstream in(path_);
        out.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
        return out;
    }

private:
    void restore()
    {
        if (fd_ < 0)
            return;
        fflush(nullptr);
        dup2(saved_out_, 1);
        dup2(saved_err_, 2);
        close(saved_out_);
        close(saved_err_);
        close(fd_);
        fd_ = -1;
    }
    std::string path_;
    int fd_ = -1, saved_out_ = -1, saved_err_ = -1;
};

// Every debug switch on for the duration of a test.
class AllTracesOn {
public:
    AllTracesOn()
    {
        previous_snoop_ = http_set_snoop(2);
        setenv("XMLDEBUG", "1", 1);
    }
    ~AllTracesOn()
    {
        http_set_snoop(previous_snoop_);
        unsetenv("XMLDEBUG");
        __atomic_store_n(&qn_xml_debug, 0, __ATOMIC_RELAXED);
    }

private:
    int previous_snoop_;
};

using qn_test::Handle;
using qn_test::start_library;

struct Transport {
    const char *name;
    qn_server_transport_t transport;
    const char *listener;  // quilan-serve's listener name
    bool tls;
};
constexpr Transport kTransports[] = {
    {"http", QN_SERVER_TRANSPORT_HTTP, "http", false},
    {"https", QN_SERVER_TRANSPORT_HTTPS, "https", true},
    {"qlp", QN_SERVER_TRANSPORT_QLP, "qlp", false},
    {"qlps", QN_SERVER_TRANSPORT_QLPS, "qlps", true},
};

Handle open_handle(const Transport &t, const std::string &host, int port, const char *password,
                   qn_debug_style_t debug)
{
    Handle h(qn_server_open(host.c_str(), 1, 21));
    EXPECT_TRUE(h);
    if (!h)
        return h;
    if (t.transport == QN_SERVER_TRANSPORT_HTTP || t.transport == QN_SERVER_TRANSPORT_HTTPS) {
        EXPECT_TRUE(qn_server_set_transport(h.get(), t.transport, nullptr, port));
        EXPECT_TRUE(qn_server_set_server_type(h.get(), QN_SERVER_TYPE_TRUVO));
    } else {
        EXPECT_TRUE(qn_server_set_transport_type(h.get(), t.transport, nullptr));
        EXPECT_TRUE(qn_server_set_port(h.get(), port));
    }
    if (t.tls) {
        EXPECT_TRUE(qn_server_set_ca_certs(h.get(), qn_test::test_certs().ca_cert.c_str()));
        // Verification is a setting of the HTTPS transport only.
        if (t.transport == QN_SERVER_TRANSPORT_HTTPS) {
            EXPECT_TRUE(qn_server_set_server_cert_verification(h.get(), 1));
        }
    }
    // Short: the read-and-drop debug style reads until the kept-alive
    // connection times out.
    EXPECT_TRUE(qn_server_set_timeout(h.get(), 1));
    EXPECT_TRUE(qn_server_set_admin_user(h.get(), kUser, password));
    qn_server_set_debugstyle(h.get(), debug);
    return h;
}

// Runs one call; everything printed meanwhile and the result's reason and
// full text are checked. Returns what was printed.
std::string call_and_check(const std::string &what, qn_server_t *h)
{
    OutputCapture capture;
    qn_elem_t *r = qn_server_invoke(h, "server-version", nullptr);
    std::string reason, whole;
    if (r) {
        const char *why = qn_results_reason(r);
        reason = why ? why : "";
        char *text = qn_elem_encode(r, 0, "");
        whole = text ? text : "";
        qn_free(text);
        // The printers are debug output too.
        qn_elem_printf_stdout(r);
    }
    qn_elem_free(r);
    const std::string printed = capture.text();
    EXPECT_NE(r, nullptr) << what;
    expect_no_secret(what + " output", printed);
    expect_no_secret(what + " reason", reason);
    expect_no_secret(what + " result", whole);
    return printed;
}

constexpr qn_debug_style_t kDebugStyles[] = {QN_NO_DEBUG, QN_PRINT_DONT_PARSE,
                                             QN_DONT_PRINT_DONT_PARSE};

TEST(Secrets, BundledServerOverEveryTransport)
{
    start_library();
    AllTracesOn traces;
    const auto &certs = qn_test::test_certs();
    const std::string users =
        qn_test::write_file("planted-users", std::string(kUser) + ":" + kPassword + ":admin\n");
    std::string server_output;
    {
        qn_test::Serve s({"--users", users, "--verbose", "--cert", certs.server_cert, "--key",
                          certs.server_key});
        for (const Transport &t : kTransports) {
            ASSERT_GT(s.port(t.listener), 0) << t.name;
            for (qn_debug_style_t debug : kDebugStyles) {
                for (const char *pw : {kPassword, kWrongPassword}) {
                    const std::string what = std::string(t.name) + " debug " +
                                             std::to_string(debug) +
                                             (pw == kPassword ? " known" : " refused");
                    SCOPED_TRACE(what);
                    Handle h = open_handle(t, "127.0.0.1", s.port(t.listener), pw, debug);
                    ASSERT_TRUE(h);
                    const std::string printed = call_and_check(what, h.get());
                    // The traces were on: the request document was echoed,
                    // and over HTTP(S) the request head with its masked
                    // Authorization line.
                    EXPECT_NE(printed.find("<server-version/>"), std::string::npos) << printed;
                    if (t.transport == QN_SERVER_TRANSPORT_HTTP ||
                        t.transport == QN_SERVER_TRANSPORT_HTTPS) {
                        EXPECT_NE(printed.find("Authorization: "), std::string::npos);
                    }
                }
            }
        }
        // The server's own log lines (standard error of the process), whole
        // once it has stopped.
        EXPECT_EQ(s.stop(), 0) << "quilan-serve did not stop cleanly";
        server_output = s.stderr_text();
    }
    EXPECT_FALSE(server_output.empty());
    for (const std::string &form : secret_forms()) {
        if (form == kUser)
            continue;  // an access log names the user; never the password
        EXPECT_EQ(server_output.find(form), std::string::npos)
            << "quilan-serve log shows \"" << form << "\":\n"
            << server_output;
    }
}

// Failing peers: the error paths of every transport build their texts
// without the credentials.
TEST(Secrets, FailingPeersOverEveryTransport)
{
    start_library();
    AllTracesOn traces;
    struct Script {
        const char *name;
        bool session;       // for the session transports; else for HTTP(S)
        std::string reply;  // sent after the request; empty: close at once
    } scripts[] = {
        {"401", false, "HTTP/1.1 401 Unauthorized\r\nWWW-Authenticate: Basic\r\n\r\n"},
        {"500 with body", false,
         "HTTP/1.1 500 Internal Server Error\r\nContent-Length: 5\r\n\r\noops!"},
        {"broken xml", false, qn_test::http_reply("<quilan><resu")},
        {"bad chunk", false, qn_test::http_chunked_head() + "zz\r\n"},
        {"closed", false, ""},
        {"session refused", true, "BRELIX-D/1.0 401 Unauthorized\r\n"},
        {"session bad head", true, "GARBAGE\r\n"},
        {"session broken xml", true, "BRELIX-D/1.0 200 OK\r\nContent-length: 9\r\n\r\n<quilan><"},
        {"session closed", true, ""},
    };
    for (const Transport &t : kTransports) {
        const bool session =
            t.transport == QN_SERVER_TRANSPORT_QLP || t.transport == QN_SERVER_TRANSPORT_QLPS;
        for (const Script &sc : scripts) {
            if (sc.session != session)
                continue;
            for (qn_debug_style_t debug : kDebugStyles) {
                const std::string what =
                    std::string(t.name) + " " + sc.name + " debug " + std::to_string(debug);
                SCOPED_TRACE(what);
                qn_test::PeerOptions opt;
                opt.timeout_ms = 2000;
                if (t.tls)
                    opt = qn_test::with_tls(opt);
                const std::string reply = sc.reply;
                const bool is_session = session;
                qn_test::Peer peer(
                    [reply, is_session](qn_test::Conn &c) {
                        if (is_session)
                            c.read_until("\r\n\r\n");
                        else
                            c.read_request();
                        if (!reply.empty())
                            c.send(reply);
                    },
                    opt);
                Handle h = open_handle(t, peer.host(), peer.port(), kPassword, debug);
                ASSERT_TRUE(h);
                call_and_check(what, h.get());
                EXPECT_TRUE(peer.wait_done());
            }
        }
    }
}

// A TLS handshake that fails (the peer's certificate names another host)
// and a refused connection: their error texts name no credentials.
TEST(Secrets, ConnectionFailures)
{
    start_library();
    AllTracesOn traces;
    for (const Transport &t : kTransports) {
        SCOPED_TRACE(t.name);
        if (t.tls) {
            qn_test::PeerOptions opt = qn_test::with_tls({}, true);
            opt.timeout_ms = 2000;
            qn_test::Peer peer([](qn_test::Conn &) {}, opt);
            Handle h = open_handle(t, peer.host(), peer.port(), kPassword, QN_NO_DEBUG);
            ASSERT_TRUE(h);
            if (t.transport == QN_SERVER_TRANSPORT_HTTPS) {
                EXPECT_TRUE(qn_server_set_hostname_verification(h.get(), 1));
            }
            call_and_check(std::string(t.name) + " bad certificate", h.get());
        }
        // A port on which nothing listens.
        Handle h = open_handle(t, "127.0.0.1", qn_test::closed_port(), kPassword, QN_NO_DEBUG);
        ASSERT_TRUE(h);
        call_and_check(std::string(t.name) + " refused connection", h.get());
    }
}

// The HTTP client used directly: traces of a request with credentials.
TEST(Secrets, HttpClientTraceMasksAuthorization)
{
    AllTracesOn traces;
    qn_test::Peer peer(qn_test::Peer::reply("HTTP/1.1 401 Unauthorized\r\n\r\n"));
    AuthInfo auth{};
    auth.username = mempool_strdup(mempool_default(), kUser);
    auth.password = mempool_strdup(mempool_default(), kPassword);
    std::string printed;
    {
        OutputCapture capture;
        ssock_t *sock = nullptr;
        ASSERT_EQ(http_open_socket(peer.host().c_str(), peer.port(), &sock), 0);
        const char body[] = "<quilan/>";
        EXPECT_EQ(http_post_request(sock, peer.url("http", "apis/XMLrequest").c_str(), &auth, body,
                                    sizeof body - 1, nullptr),
                  401);
        http_close(sock);
        printed = capture.text();
    }
    // The request went out with the credentials, the trace shows none.
    EXPECT_NE(peer.request(0).find("Authorization: Basic " +
                                   base64(std::string(kUser) + ":" + kPassword)),
              std::string::npos);
    EXPECT_NE(printed.find("POST /apis/XMLrequest"), std::string::npos) << printed;
    expect_no_secret("http trace", printed);
    mempool_free(mempool_default(), auth.username);
    mempool_free(mempool_default(), auth.password);
}

}  // namespace
