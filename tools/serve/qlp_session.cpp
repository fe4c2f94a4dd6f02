// The session protocol on a connection: reading the call, running it, and
// the status line or the reply.
#include "qlp_session.h"

#include <string>
#include <string_view>

#include "access_log.h"
#include "bounded_calls.h"
#include "event_loop.h"
#include "http_session.h"
#include "request_budget.h"
#include "session_login.h"

namespace serve {
namespace {

constexpr std::string_view kProtocol = "BRELIX-D/1.0";
constexpr char kBusy[] = "BRELIX-D/1.0 503\r\n";

void set_status_line(connection &c, int status)
{
    c.out.start(std::string(kProtocol) + " " + std::to_string(status) + "\r\n", std::string(),
                false);
}

// Loop thread: refuses the call with its status line alone.
void refuse(connection &c, int status)
{
    set_status_line(c, status);
    c.loop->answer(c, follow_up::drain);
}

}  // namespace

size_t qlp_take(connection &c, const char *data, size_t n)
{
    qlp_state &s = c.session;
    const config &cfg = c.loop->env().cfg;
    size_t used = 0;
    for (;;) {
        switch (c.phase) {
            case conn_phase::idle:
                if (used == n)
                    return used;
                s.head = qlp_head();
                free_body(c.loop->env().budget, s.payload, &c.charged);
                s.parser.emplace(cfg, &s.head);
                c.loop->enter(c, conn_phase::head, c.loop->now() + cfg.read_timeout_ms);
                break;
            case conn_phase::head: {
                size_t took = 0;
                bool done = quilan::detail::feed_bytes(*s.parser, data + used, n - used, &took);
                used += took;
                if (!done)
                    return used;
                int status = s.parser->status();
                s.parser.reset();
                if (status == 0 && s.head.length > cfg.max_body)
                    status = 413;
                if (status != 0) {
                    refuse(c, status);
                    return used;
                }
                // The credentials are judged before any payload byte is
                // kept; a refusal drops the payload as it comes.
                qlp_login(c);
                break;
            }
            case conn_phase::body: {
                size_t take = std::min(n - used, s.head.length - s.payload.size());
                if (!grow_body(c.loop->env().budget, s.payload, take, s.head.length, &c.charged)) {
                    free_body(c.loop->env().budget, s.payload, &c.charged);
                    c.out.start(std::string(kBusy, sizeof kBusy - 1), std::string(), false);
                    c.loop->answer(c, follow_up::drain);
                    return used;
                }
                s.payload.append(data + used, take);
                used += take;
                if (s.payload.size() < s.head.length)
                    return used;
                c.loop->dispatch(c, runs_on_loop(s.payload));
                return used;
            }
            default: return used;
        }
    }
}

void qlp_input_end(connection &c, bool timed_out)
{
    int status = timed_out ? 408 : -1;
    if (c.phase == conn_phase::head) {
        status = c.session.parser->status_at_end(timed_out);
        c.session.parser.reset();
    }
    if (status < 0)
        c.loop->close(c);
    else
        refuse(c, status);
}

void qlp_refuse_busy(connection &c)
{
    c.out.start(std::string(kBusy, sizeof kBusy - 1), std::string(), false);
    c.loop->answer(c, follow_up::close);
}

void qlp_login(connection &c)
{
    qlp_state &s = c.session;
    login_result login;
    const bool checked = check_login(c, s.head.user, s.head.password, &login);
    // Kept only while the login waits for its turn.
    if (c.phase != conn_phase::held)
        s.head.password.assign(s.head.password.size(), '\0');
    if (!checked)
        return;
    if (login.role != user_role::none) {
        // The payload comes next (qlp_take); an empty one is complete.
        if (s.head.length == 0)
            c.loop->dispatch(c, runs_on_loop(s.payload));
        else
            c.phase = conn_phase::body;
        return;
    }
    // The name tried, for the log.
    if (c.loop->env().cfg.verbose)
        access_log(c.peer, c.ssl != nullptr ? "qlps" : "qlp", "call", s.head.user, 401);
    set_status_line(c, 401);
    c.loop->answer_at(c, follow_up::drain, login.refusal_at);
}

void qlp_execute(connection &c)
{
    qlp_state &s = c.session;
    const session_env &env = c.loop->env();
    int status = 0;
    std::string reply;
    if (s.payload.find('\0') != std::string::npos)
        status = 400;
    else if (!env.backend.api(s.head.user, s.payload, c.peer, &reply))
        status = 500;
    free_body(env.budget, s.payload, &c.charged);
    if (env.cfg.verbose)
        access_log(c.peer, c.ssl != nullptr ? "qlps" : "qlp", "call", s.head.user,
                   status == 0 ? 200 : status);
    if (status != 0) {
        set_status_line(c, status);
        c.loop->finish(c, follow_up::drain);
        return;
    }
    // "Content-length" as the session protocol spells it: clients read the
    // line as written.
    std::string head = std::string(kProtocol) +
                       " 200\r\nContent-length: " + std::to_string(reply.size()) + "\r\n\r\n";
    if (reply.size() <= 16 * 1024) {
        head += reply;
        reply.clear();
    }
    c.out.start(std::move(head), std::move(reply), false);
    c.loop->finish(c, follow_up::close);
}

void qlp_refuse_busy(int fd) { send_and_close(fd, kBusy, sizeof kBusy - 1); }

}  // namespace serve
