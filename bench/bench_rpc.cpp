// Round trips on loopback, one thread: qn_server_invoke_elem against
// quilan-serve over HTTP (with and without keep-alive), HTTPS with a new
// connection per call, and QLP, against
// libcurl and a raw-socket client sending the same bytes to the same
// server, and against an xmlrpc-c client and server doing a like call.
#include <curl/curl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>

#include "harness.h"
#include "invoke_loop.h"
#include "loopback.h"
#include "quilan/client.h"
#include "quilan/results.h"
#include "sections.h"
#include "serve_peer.h"
#include "xmlrpc_peer.h"

namespace bench {
namespace {

constexpr const char *kUser = "bench";
// The benchmark server's password, made at random for each run.
std::string g_password;
// The pointer is good until g_password is assigned again. run_rpc assigns it once, before the
// server or a handle uses it.
const char *password() { return g_password.c_str(); }

constexpr double kBudget = 1.0;

qn_server_t *open_handle(int port, qn_style_t style, qn_server_transport_t transport,
                         bool keep_alive)
{
    return open_bench_handle(port, style, transport, keep_alive, kUser, password());
}

// libcurl takes a return value other than the size it offered as a write error and ends the
// transfer, so the full size is reported although only the count is kept.
size_t discard(char *, size_t size, size_t n, void *userdata)
{
    *static_cast<size_t *>(userdata) += size * n;
    return size * n;
}

// libcurl posting the captured body with the client's content type, one
// easy handle so its connection is kept alive.
double curl_rate(int port, const std::string &path, const std::string &body,
                 const std::string &content_type)
{
    CURL *c = curl_easy_init();
    if (!c)
        return 0;
    const std::string url = "http://127.0.0.1:" + std::to_string(port) + path;
    curl_slist *headers = curl_slist_append(nullptr, ("Content-Type: " + content_type).c_str());
    // A header name with nothing after the colon removes that header. Otherwise libcurl may send
    // Expect: 100-continue with a larger body and wait for the server's answer before posting it.
    headers = curl_slist_append(headers, "Expect:");
    size_t got = 0;
    curl_easy_setopt(c, CURLOPT_URL, url.c_str());
    curl_easy_setopt(c, CURLOPT_HTTPHEADER, headers);
    // libcurl keeps this pointer and does not copy the data, so the body must stay unchanged until
    // the last perform. The size is given apart, so the length does not depend on a terminating
    // null.
    curl_easy_setopt(c, CURLOPT_POSTFIELDS, body.data());
    curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE, static_cast<long>(body.size()));
    curl_easy_setopt(c, CURLOPT_USERNAME, kUser);
    curl_easy_setopt(c, CURLOPT_PASSWORD, password());
    // With Basic as the one allowed method, libcurl sends the credentials with the first request
    // instead of waiting for a 401, so each call is a single round trip.
    curl_easy_setopt(c, CURLOPT_HTTPAUTH, CURLAUTH_BASIC);
    curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, discard);
    curl_easy_setopt(c, CURLOPT_WRITEDATA, &got);
    curl_easy_setopt(c, CURLOPT_TCP_NODELAY, 1L);
    curl_easy_setopt(c, CURLOPT_HTTP_VERSION, CURL_HTTP_VERSION_1_1);
    long calls = 0;
    // The first transfer opens the connection and is not timed. It must also deliver some body, or
    // the rate is 0.
    bool ok = curl_easy_perform(c) == CURLE_OK && got > 0;
    const double t0 = now();
    while (ok && now() - t0 < kBudget) {
        ok = curl_easy_perform(c) == CURLE_OK;
        ++calls;
    }
    const double elapsed = now() - t0;
    // The handle refers to the header list without copying it, so the list is freed after the last
    // transfer.
    curl_slist_free_all(headers);
    curl_easy_cleanup(c);
    return ok ? static_cast<double>(calls) / elapsed : 0;
}

// The client's exact request bytes over one kept-alive socket, the reply
// read by its Content-Length and not parsed: the cost of the exchange alone.
double raw_rate(int port, const std::string &request)
{
    int fd = -1;
    std::string reply;
    // One exchange; a connection the server closed (it limits the calls per
    // connection) is opened again, as the other clients do.
    auto exchange = [&] {
        for (int attempt = 0; attempt < 2; ++attempt) {
            if (fd < 0 && (fd = connect_loopback(port)) < 0)
                return false;
            if (write(fd, request.data(), request.size()) == static_cast<ssize_t>(request.size()) &&
                read_http_reply(fd, reply) > 0)
                return true;
            close(fd);
            fd = -1;
        }
        return false;
    };
    long calls = 0;
    bool ok = exchange();
    const double t0 = now();
    while (ok && now() - t0 < kBudget) {
        ok = exchange();
        ++calls;
    }
    const double elapsed = now() - t0;
    if (fd >= 0)
        close(fd);
    return ok ? static_cast<double>(calls) / elapsed : 0;
}

std::string header_value(const std::string &head, const char *name)
{
    // The line break in front ties the match to the start of a header line, so the name is not
    // found inside another header's value or in the request line. Case is ignored. From a line
    // "Content-Type: text/xml" the result is "text/xml"; a header that is absent gives an empty
    // string.
    const std::string key = std::string("\r\n") + name + ":";
    const char *at = strcasestr(head.c_str(), key.c_str());
    if (!at)
        return "";
    at += key.size();
    while (*at == ' ')
        ++at;
    const char *end = std::strstr(at, "\r\n");
    return std::string(at, end ? static_cast<size_t>(end - at) : std::strlen(at));
}

}  // namespace

void run_rpc(const char *serve_binary)
{
    section("round trips on loopback, one thread");
    g_password = random_password();
    serve_process server;
    if (!server.start(serve_binary, kUser, password())) {
        note(std::string("quilan-serve not available (") + (serve_binary ? serve_binary : "none") +
             "); section skipped");
        return;
    }
    // Volumes enough for a reply of about 1 KB.
    qn_server_t *setup =
        open_handle(server.http_port(), QN_STYLE_LOGIN_PASSWORD, QN_SERVER_TRANSPORT_HTTP, true);
    for (int i = 0; i < 7; ++i) {
        const std::string name = "bench_volume_" + std::to_string(i);
        qn_elem_t *r = qn_server_invoke(setup, "volume-create", "volume", name.c_str(), "size",
                                        "1073741824", static_cast<char *>(nullptr));
        qn_elem_free(r);
    }
    qn_server_close(setup);

    qn_elem_t *request = qn_elem_new("volume-list");

    // The client's own bytes, captured once, for the curl and raw clients.
    capture_listener cap;
    std::string captured;
    {
        qn_server_t *s =
            open_handle(cap.port(), QN_STYLE_LOGIN_PASSWORD, QN_SERVER_TRANSPORT_HTTP, true);
        qn_server_set_timeout(s, 1);
        std::thread client([&] { qn_elem_free(qn_server_invoke_elem(s, request)); });
        captured = cap.accept_capture(200);
        client.join();
        qn_server_close(s);
    }
    const size_t head_end = captured.find("\r\n\r\n");
    if (head_end == std::string::npos) {
        note("could not capture the client's request; section skipped");
        qn_elem_free(request);
        return;
    }
    const std::string head = captured.substr(0, head_end + 2);
    const std::string body = captured.substr(head_end + 4);
    const std::string path =
        head.substr(head.find(' ') + 1, head.find(' ', head.find(' ') + 1) - head.find(' ') - 1);
    std::string reply;
    {
        int fd = connect_loopback(server.http_port());
        if (fd >= 0 && write(fd, captured.data(), captured.size()) > 0)
            read_http_reply(fd, reply);
        if (fd >= 0)
            close(fd);
    }
    const size_t reply_body = reply.size() - reply.find("\r\n\r\n") - 4;
    note("request document " + std::to_string(body.size()) + " bytes, reply body " +
         std::to_string(reply_body) + " bytes");

    std::string failure;
    qn_server_t *keep =
        open_handle(server.http_port(), QN_STYLE_LOGIN_PASSWORD, QN_SERVER_TRANSPORT_HTTP, true);
    const double r_keep = invoke_rate(keep, request, &failure, kBudget);
    qn_server_close(keep);
    qn_server_t *fresh =
        open_handle(server.http_port(), QN_STYLE_LOGIN_PASSWORD, QN_SERVER_TRANSPORT_HTTP, false);
    const double r_fresh = invoke_rate(fresh, request, &failure, kBudget);
    qn_server_close(fresh);
    // A TLS handshake on every call, the server's certificate unchecked:
    // what a reconnecting client pays for its context and handshake.
    double r_tls_fresh = 0;
    if (server.https_port() > 0) {
        qn_server_t *t = open_handle(server.https_port(), QN_STYLE_LOGIN_PASSWORD,
                                     QN_SERVER_TRANSPORT_HTTPS, false);
        r_tls_fresh = invoke_rate(t, request, &failure, kBudget);
        qn_server_close(t);
    }
    double r_qlp = 0;
    if (server.qlp_port() > 0) {
        qn_server_t *q =
            open_handle(server.qlp_port(), QN_STYLE_QLP, QN_SERVER_TRANSPORT_QLP, false);
        r_qlp = invoke_rate(q, request, &failure, kBudget);
        qn_server_close(q);
    }
    if (!failure.empty())
        note("a call failed: " + failure);

    curl_global_init(CURL_GLOBAL_DEFAULT);
    const double r_curl =
        curl_rate(server.http_port(), path, body, header_value(head, "Content-Type"));
    curl_global_cleanup();
    const double r_raw = raw_rate(server.http_port(), captured);
    const double r_xmlrpc = xmlrpc_rate(kBudget, body.size(), reply_body);

    row("libcurl keep-alive, same body (reference)", r_curl, "calls/s");
    row("raw socket, same bytes, reply not parsed", r_raw, "calls/s");
    auto ratio = [](double a, double b) { return b > 0 ? a / b : 0; };
    row("qn_server_invoke_elem HTTP keep-alive", r_keep, "calls/s", ratio(r_keep, r_curl),
        "libcurl", 1.0);
    row("qn_server_invoke_elem HTTP keep-alive vs raw", r_keep, "calls/s", ratio(r_keep, r_raw),
        "raw socket", 0.6);
    if (r_xmlrpc > 0) {
        row("xmlrpc-c client and server (reference)", r_xmlrpc, "calls/s");
        row("qn_server_invoke_elem HTTP keep-alive vs xmlrpc", r_keep, "calls/s", r_keep / r_xmlrpc,
            "xmlrpc-c", 3.0);
    } else {
#ifdef QN_BENCH_XMLRPC
        note("xmlrpc-c reference: no call completed within its time limit; skipped");
#else
        note("xmlrpc-c reference: not installed at build time; skipped");
#endif
    }
    row("qn_server_invoke_elem HTTP, new connection", r_fresh, "calls/s", ratio(r_fresh, r_curl),
        "libcurl");
    row("qn_server_invoke_elem HTTPS, new connection", r_tls_fresh, "calls/s",
        ratio(r_tls_fresh, r_fresh), "HTTP new connection");
    row("qn_server_invoke_elem QLP (new connection per call)", r_qlp, "calls/s",
        ratio(r_qlp, r_curl), "libcurl");
    qn_elem_free(request);
}

}  // namespace bench
