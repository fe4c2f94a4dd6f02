#include "qlp_session.h"

#include <sys/socket.h>
#include <unistd.h>

#include <string>
#include <string_view>

#include "access_log.h"
#include "qlp_request_head.h"

namespace serve {
namespace {

constexpr std::string_view kProtocol = "BRELIX-D/1.0";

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
    QlpHead head;
    QlpHeadParser parser(cfg, &head);
    int status = read_framed(stream, parser, deadline);
    if (status != 0) return status;
    if (head.length > cfg.max_body) return 413;
    // The payload is read before the credentials are judged, so that a
    // refusal is not lost to a connection reset.
    std::string payload;
    IoResult r = stream.read_exact(&payload, head.length, deadline);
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
