#include "http_session.h"

#include <sys/socket.h>
#include <unistd.h>

#include <cctype>
#include <cstdio>
#include <string>
#include <string_view>
#include <vector>

#include "access_log.h"
#include "ascii.h"
#include "http_request_head.h"

namespace serve {
namespace {

// The API paths of every server type; the second is also the appliance
// servlet's.
constexpr std::string_view kApiPaths[] = {
    "/servlets/quilan.servlets.admin.XMLrequest_dorvan",
    "/servlets/quilan.servlets.admin.XMLrequest",
    "/apis/XMLrequest",
};
constexpr std::string_view kAppliancePath = "/servlets/quilan.servlets.admin.XMLrequest";

constexpr size_t kReplyChunk = 16 * 1024;
constexpr int kMaxRequestsPerConnection = 10000;

struct Answer {
    int status = 200;
    std::string content_type = "text/plain; charset=UTF-8";
    std::string body;
    std::string extra;   // further header lines, each ending in CR LF
    bool close = false;  // end the connection after this answer
    bool drain = false;  // request bytes may be left unread
    bool chunked = false;
};

const std::string *header(const Request &r, std::string_view name) {
    for (const Header &h : r.headers)
        if (iequal(h.name, name)) return &h.value;
    return nullptr;
}

// True when a comma-separated header of that name lists the token.
bool has_token(const Request &r, std::string_view name, std::string_view token) {
    for (const Header &h : r.headers) {
        if (!iequal(h.name, name)) continue;
        std::string_view v = h.value;
        while (!v.empty()) {
            size_t comma = v.find(',');
            if (iequal(trim(v.substr(0, comma)), token)) return true;
            if (comma == std::string_view::npos) break;
            v.remove_prefix(comma + 1);
        }
    }
    return false;
}

// Status of a failed read of the request: a time-out gets an answer, a
// closed or broken connection none (-1).
int read_failure(IoResult r) { return r == IoResult::Timeout ? 408 : -1; }

// Reads the request line and the header lines. 0, an error status, or -1
// when the connection is gone.
int read_head(Stream &s, const Config &cfg, int64_t deadline, Request *req) {
    HttpHeadParser parser(cfg, req);
    return read_framed(s, parser, deadline);
}

// Reads a chunked body of at most max bytes: 0, an error status, or -1.
int read_chunked(Stream &s, const Config &cfg, int64_t deadline, std::string *body) {
    ChunkedBodyParser parser(cfg, body);
    return read_framed(s, parser, deadline);
}

Answer error_answer(int status) {
    Answer a;
    a.status = status;
    a.body = std::to_string(status) + " " + http_status_text(status) + "\n";
    a.close = true;
    a.drain = true;
    return a;
}

bool send_answer(Stream &s, const Config &cfg, const Request &req, const Answer &a) {
    bool chunked = a.chunked && req.minor == 1;
    // One text of the right room for the head and, unless chunked, the
    // body, so that the answer goes out in one write without regrowing.
    std::string head;
    head.reserve(160 + a.content_type.size() + a.extra.size() + (chunked ? 0 : a.body.size()));
    head.append("HTTP/1.1 ").append(std::to_string(a.status)).append(" ");
    head.append(http_status_text(a.status)).append("\r\nServer: quilan-serve\r\nContent-Type: ");
    head.append(a.content_type).append("\r\n");
    if (chunked) head.append("Transfer-Encoding: chunked\r\n");
    else head.append("Content-Length: ").append(std::to_string(a.body.size())).append("\r\n");
    head.append(a.extra);
    if (a.close) head.append("Connection: close\r\n");
    else if (req.minor == 0) head.append("Connection: keep-alive\r\n");
    head.append("\r\n");
    int64_t deadline = now_ms() + cfg.read_timeout_ms;
    if (!chunked) {
        head.append(a.body);
        return s.write_all(head.data(), head.size(), deadline) == IoResult::Ok;
    }
    if (s.write_all(head.data(), head.size(), deadline) != IoResult::Ok) return false;
    for (size_t off = 0; off < a.body.size(); off += kReplyChunk) {
        size_t n = std::min(kReplyChunk, a.body.size() - off);
        char size_line[32];
        int len = std::snprintf(size_line, sizeof size_line, "%zx\r\n", n);
        std::string chunk(size_line, static_cast<size_t>(len));
        chunk.append(a.body, off, n);
        chunk += "\r\n";
        if (s.write_all(chunk.data(), chunk.size(), deadline) != IoResult::Ok) return false;
    }
    return s.write_all("0\r\n\r\n", 5, deadline) == IoResult::Ok;
}

bool is_api_path(std::string_view path) {
    for (std::string_view p : kApiPaths)
        if (path == p) return true;
    return false;
}

// Handles one request whose head has been read; reads its body. Returns
// the answer, or status -1 when the connection is gone.
Answer handle(Stream &s, const SessionEnv &env, int64_t deadline, Request &req,
              std::string *user_out) {
    const Config &cfg = env.cfg;
    if (!is_api_path(req.path)) return error_answer(404);
    if (req.method != "POST") {
        Answer a = error_answer(405);
        a.extra = "Allow: POST\r\n";
        return a;
    }

    // Body framing: exactly one of chunked coding and a single length.
    const std::string *te = header(req, "Transfer-Encoding");
    bool chunked = false;
    size_t length = 0;
    bool have_length = false;
    for (const Header &h : req.headers) {
        if (!iequal(h.name, "Content-Length")) continue;
        if (h.value.empty()) return error_answer(400);
        for (char c : h.value)
            if (!std::isdigit(static_cast<unsigned char>(c))) return error_answer(400);
        if (h.value.size() > 18) return error_answer(413);  // beyond any body limit
        size_t v = 0;
        for (char c : h.value) v = v * 10 + static_cast<size_t>(c - '0');
        if (have_length && v != length) return error_answer(400);
        length = v;
        have_length = true;
    }
    if (te != nullptr) {
        if (have_length || req.minor == 0) return error_answer(400);
        for (const Header &h : req.headers)
            if (iequal(h.name, "Transfer-Encoding") && !iequal(trim(h.value), "chunked"))
                return error_answer(501);
        chunked = true;
    } else if (!have_length) {
        return error_answer(411);
    }
    if (have_length && length > cfg.max_body) return error_answer(413);

    bool expect_continue = false;
    if (const std::string *expect = header(req, "Expect")) {
        if (!iequal(*expect, "100-continue")) return error_answer(417);
        expect_continue = req.minor == 1;
    }

    std::string user, password;
    Role role = Role::None;
    if (const std::string *auth = header(req, "Authorization"))
        if (decode_basic_auth(*auth, &user, &password)) role = env.users.authenticate(user, password);
    password.assign(password.size(), '\0');
    if (role == Role::None) {
        Answer a = error_answer(401);
        a.extra = "WWW-Authenticate: Basic realm=\"quilan-serve\"\r\n";
        if (expect_continue) return a;  // the body is never asked for
        user.clear();
        a.close = false;
        a.drain = false;
        // Read and drop the body so that the connection stays usable.
        int rc = 0;
        if (chunked) {
            rc = read_chunked(s, cfg, deadline, &req.body);
        } else {
            IoResult r = s.read_exact(&req.body, length, deadline);
            if (r != IoResult::Ok) rc = read_failure(r);
        }
        if (rc != 0) {
            if (rc < 0) a.status = -1;
            a.close = true;
            a.drain = true;
        }
        return a;
    }
    *user_out = user;

    if (expect_continue) {
        static constexpr char kContinue[] = "HTTP/1.1 100 Continue\r\n\r\n";
        if (s.write_all(kContinue, sizeof kContinue - 1, deadline) != IoResult::Ok) {
            Answer gone;
            gone.status = -1;
            return gone;
        }
    }
    if (chunked) {
        int rc = read_chunked(s, cfg, deadline, &req.body);
        if (rc < 0) {
            Answer gone;
            gone.status = -1;
            return gone;
        }
        if (rc > 0) return error_answer(rc);
    } else {
        IoResult r = s.read_exact(&req.body, length, deadline);
        if (r != IoResult::Ok) {
            int rc = read_failure(r);
            if (rc > 0) return error_answer(rc);
            Answer gone;
            gone.status = -1;
            return gone;
        }
    }
    if (req.body.find('\0') != std::string::npos) return error_answer(400);

    Answer a;
    a.content_type = "text/xml; charset=UTF-8";
    if (req.path == kAppliancePath && is_appliance_document(req.body)) {
        // The appliance client reads replies by length only.
        a.body = env.services.appliance(user, role, req.body);
    } else if (env.services.api(user, req.body, s.peer(), &a.body)) {
        a.chunked = cfg.chunked_replies;
    } else {
        a = error_answer(500);
        a.close = false;
        a.drain = false;
    }
    return a;
}

}  // namespace

const char *http_status_text(int status) {
    static const struct { int status; const char *text; } kTexts[] = {
        {100, "Continue"},
        {200, "OK"},
        {400, "Bad Request"},
        {401, "Unauthorized"},
        {404, "Not Found"},
        {405, "Method Not Allowed"},
        {408, "Request Timeout"},
        {411, "Length Required"},
        {413, "Payload Too Large"},
        {417, "Expectation Failed"},
        {431, "Request Header Fields Too Large"},
        {500, "Internal Server Error"},
        {501, "Not Implemented"},
        {503, "Service Unavailable"},
        {505, "HTTP Version Not Supported"},
    };
    for (const auto &t : kTexts)
        if (t.status == status) return t.text;
    return "Unknown";
}

void http_refuse_busy(int fd) {
    static constexpr char kBusy[] =
        "HTTP/1.1 503 Service Unavailable\r\nServer: quilan-serve\r\nContent-Length: 0\r\n"
        "Retry-After: 1\r\nConnection: close\r\n\r\n";
    send_and_close(fd, {kBusy, sizeof kBusy - 1});
}

void serve_http(Stream &stream, const SessionEnv &env) {
    const Config &cfg = env.cfg;
    const char *protocol = stream.is_tls() ? "https" : "http";
    for (int served = 0; served < kMaxRequestsPerConnection; ++served) {
        IoResult r = stream.await_data(now_ms() + cfg.idle_timeout_ms, env.wake_fd);
        if (r != IoResult::Ok) break;
        int64_t deadline = now_ms() + cfg.read_timeout_ms;
        Request req;
        int status = read_head(stream, cfg, deadline, &req);
        if (status < 0) break;
        std::string user;
        Answer a = status > 0 ? error_answer(status) : handle(stream, env, deadline, req, &user);
        if (a.status < 0) break;
        bool keep = req.minor == 1 ? !has_token(req, "Connection", "close")
                                   : has_token(req, "Connection", "keep-alive");
        // Once the server stops, this answer is the connection's last.
        if (!keep || shutdown_started() || served + 1 == kMaxRequestsPerConnection)
            a.close = true;
        if (cfg.verbose)
            access_log(stream.peer(), protocol, req.method + " " + req.path, user, a.status);
        if (!send_answer(stream, cfg, req, a)) break;
        if (a.drain) {
            stream.drain_and_close();
            return;
        }
        if (a.close) break;
    }
    stream.close();
}

}  // namespace serve
