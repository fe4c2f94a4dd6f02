#include "qlp_session.h"

#include <sys/socket.h>
#include <unistd.h>

#include <cctype>
#include <string>
#include <string_view>

#include "access_log.h"
#include "ascii.h"

namespace serve {
namespace {

constexpr std::string_view kProtocol = "BRELIX-D/1.0";

struct Head {
    std::string user;
    std::string password;
    bool have_user = false, have_password = false, have_length = false;
    size_t length = 0;
};

// Reads the header lines after the protocol line: 0, an error status, or
// -1 when the connection is gone.
int read_fields(Stream &s, const Config &cfg, int64_t deadline, size_t budget, Head *h) {
    std::string line;
    bool too_long = false;
    for (size_t count = 0;; ++count) {
        IoResult r = s.read_line(&line, budget, deadline, &too_long);
        if (too_long || count > cfg.max_header_count) return 431;
        if (r != IoResult::Ok) return r == IoResult::Timeout ? 408 : -1;
        if (line.empty()) return h->have_length ? 0 : 411;
        budget -= std::min(budget, line.size() + 2);
        size_t colon = line.find(':');
        if (colon == std::string::npos) return 400;
        std::string_view name = std::string_view(line).substr(0, colon);
        std::string_view value = std::string_view(line).substr(colon + 1);
        if (!value.empty() && value.front() == ' ') value.remove_prefix(1);
        if (iequal(name, "User")) {
            if (h->have_user) return 400;
            h->user.assign(value);
            h->have_user = true;
        } else if (iequal(name, "Password")) {
            if (h->have_password) return 400;
            h->password.assign(value);
            h->have_password = true;
        } else if (iequal(name, "Content-length")) {
            if (h->have_length || value.empty() || value.size() > 18) return 400;
            size_t v = 0;
            for (char c : value) {
                if (!std::isdigit(static_cast<unsigned char>(c))) return 400;
                v = v * 10 + static_cast<size_t>(c - '0');
            }
            h->length = v;
            h->have_length = true;
        }
        // Other lines are ignored.
    }
}

bool send_status(Stream &s, const Config &cfg, int status) {
    std::string line = std::string(kProtocol) + " " + std::to_string(status) + "\r\n";
    return s.write_all(line.data(), line.size(), now_ms() + cfg.read_timeout_ms) == IoResult::Ok;
}

// Reads one call and answers it when it succeeds: 0 then, the status to
// refuse it with, or -1 when the connection is gone.
int call(Stream &stream, const SessionEnv &env, const char *protocol) {
    const Config &cfg = env.cfg;
    if (stream.await_data(now_ms() + cfg.idle_timeout_ms, env.wake_fd) != IoResult::Ok) return -1;
    int64_t deadline = now_ms() + cfg.read_timeout_ms;
    std::string line;
    bool too_long = false;
    IoResult r = stream.read_line(&line, cfg.max_header_bytes, deadline, &too_long);
    if (too_long) return 431;
    if (r == IoResult::Timeout) return 408;
    if (r != IoResult::Ok) return -1;
    if (line != kProtocol) return line.compare(0, 9, "BRELIX-D/") == 0 ? 505 : 400;
    Head head;
    int status = read_fields(stream, cfg, deadline,
                             cfg.max_header_bytes - std::min(cfg.max_header_bytes, line.size() + 2),
                             &head);
    if (status != 0) return status;
    if (head.length > cfg.max_body) return 413;
    // The payload is read before the credentials are judged, so that a
    // refusal is not lost to a connection reset.
    std::string payload;
    r = stream.read_exact(&payload, head.length, deadline);
    if (r == IoResult::Timeout) return 408;
    if (r != IoResult::Ok) return -1;
    Role role = env.users.authenticate(head.user, head.password);
    head.password.assign(head.password.size(), '\0');
    std::string reply;
    if (role == Role::None) status = 401;
    else if (payload.find('\0') != std::string::npos) status = 400;
    else if (!env.services.api(head.user, payload, stream.peer(), &reply)) status = 500;
    if (cfg.verbose)
        access_log(stream.peer(), protocol, "call",
                   role == Role::None ? std::string_view() : std::string_view(head.user),
                   status == 0 ? 200 : status);
    if (status != 0) return status;
    std::string out = std::string(kProtocol) + " 200\r\nContent-length: " +
                      std::to_string(reply.size()) + "\r\n\r\n" + reply;
    stream.write_all(out.data(), out.size(), now_ms() + cfg.read_timeout_ms);
    return 0;
}

}  // namespace

void qlp_refuse_busy(int fd) {
    static constexpr char kBusy[] = "BRELIX-D/1.0 503\r\n";
    send_and_close(fd, {kBusy, sizeof kBusy - 1});
}

void serve_qlp(Stream &stream, const SessionEnv &env) {
    const Config &cfg = env.cfg;
    const char *protocol = stream.is_tls() ? "qlps" : "qlp";
    int status = call(stream, env, protocol);
    if (status > 0 && send_status(stream, cfg, status)) {
        // A refusal ends the reply after the status line.
        stream.drain_and_close();
        return;
    }
    stream.close();
}

}  // namespace serve
