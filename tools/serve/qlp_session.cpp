// The session protocol on a connection: reading the call, running it, and
// the status line or the reply.
#include "qlp_session.h"

#include <optional>
#include <string>
#include <string_view>

#include "access_log.h"
#include "bounded_calls.h"
#include "loop_port.h"
#include "qlp_request_head.h"
#include "reply_memory.h"
#include "request_budget.h"
#include "session_login.h"

namespace serve {
namespace {

constexpr std::string_view kProtocol = "BRELIX-D/1.0";
constexpr char kBusy[] = "BRELIX-D/1.0 503\r\n";

// The state of a call being read on the loop.
class qlp_session final : public session {
public:
    size_t take(connection &c, const char *data, size_t n) override;
    void input_end(connection &c, bool timed_out) override;
    void refuse_busy(connection &c) override;
    void resume(connection &c) override;
    void execute(connection &c) override;
    void drop(connection &c) override;

private:
    // The login of a call whose head is complete, in the peer's turn
    // (session_login.h); then the payload is read, or the call refused and
    // its payload dropped unread.
    void login(connection &c);

    qlp_head head_;
    std::optional<qlp_head_parser> parser_;
    std::string payload_;
};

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

size_t qlp_session::take(connection &c, const char *data, size_t n)
{
    const config &cfg = c.loop->env().cfg;
    size_t used = 0;
    for (;;) {
        switch (c.phase) {
            case conn_phase::idle:
                if (used == n)
                    return used;
                head_ = qlp_head();
                free_body(c.loop->env().budget, payload_, &c.charged);
                parser_.emplace(cfg, &head_);
                c.loop->enter(c, conn_phase::head, c.loop->now() + cfg.read_timeout_ms);
                break;
            case conn_phase::head: {
                size_t took = 0;
                bool done = quilan::detail::feed_bytes(*parser_, data + used, n - used, &took);
                used += took;
                if (!done)
                    return used;
                int status = parser_->status();
                parser_.reset();
                if (status == 0 && head_.length > cfg.max_body)
                    status = 413;
                if (status != 0) {
                    refuse(c, status);
                    return used;
                }
                // The credentials are judged before any payload byte is
                // kept; a refusal drops the payload as it comes.
                login(c);
                break;
            }
            case conn_phase::body: {
                size_t take = std::min(n - used, head_.length - payload_.size());
                if (!grow_body(c.loop->env().budget, payload_, take, head_.length, &c.charged)) {
                    free_body(c.loop->env().budget, payload_, &c.charged);
                    c.out.start(std::string(kBusy, sizeof kBusy - 1), std::string(), false);
                    c.loop->answer(c, follow_up::drain);
                    return used;
                }
                payload_.append(data + used, take);
                used += take;
                if (payload_.size() < head_.length)
                    return used;
                c.loop->dispatch(c, runs_on_loop(payload_));
                return used;
            }
            default: return used;
        }
    }
}

void qlp_session::input_end(connection &c, bool timed_out)
{
    int status = timed_out ? 408 : -1;
    if (c.phase == conn_phase::head) {
        status = parser_->status_at_end(timed_out);
        parser_.reset();
    }
    if (status < 0)
        c.loop->close(c);
    else
        refuse(c, status);
}

void qlp_session::refuse_busy(connection &c)
{
    c.out.start(std::string(kBusy, sizeof kBusy - 1), std::string(), false);
    c.loop->answer(c, follow_up::close);
}

void qlp_session::resume(connection &c) { login(c); }

void qlp_session::drop(connection &c) { free_body(c.loop->env().budget, payload_, &c.charged); }

void qlp_session::login(connection &c)
{
    login_result login;
    const bool checked = check_login(c, head_.user, head_.password, &login);
    // Kept only while the login waits for its turn.
    if (c.phase != conn_phase::held)
        head_.password.assign(head_.password.size(), '\0');
    if (!checked)
        return;
    if (login.role != user_role::none) {
        // The payload comes next (take); an empty one is complete.
        if (head_.length == 0)
            c.loop->dispatch(c, runs_on_loop(payload_));
        else
            c.phase = conn_phase::body;
        return;
    }
    // The name tried, for the log.
    if (c.loop->env().cfg.verbose)
        access_log(c.peer, c.ssl != nullptr ? "qlps" : "qlp", "call", head_.user, 401);
    set_status_line(c, 401);
    c.loop->answer_at(c, follow_up::drain, login.refusal_at);
}

void qlp_session::execute(connection &c)
{
    const session_env &env = c.loop->env();
    reply_call call(env.replies);
    int status = 0;
    std::string reply;
    if (payload_.find('\0') != std::string::npos)
        status = 400;
    else if (!env.backend.api(head_.user, payload_, c.peer, &reply))
        status = 500;
    else if (call.none_ran())
        status = 503;  // no room to make the reply: nothing of it is kept
    free_body(env.budget, payload_, &c.charged);
    if (env.cfg.verbose)
        access_log(c.peer, c.ssl != nullptr ? "qlps" : "qlp", "call", head_.user,
                   status == 0 ? 200 : status);
    if (status != 0) {
        std::string().swap(reply);
        set_status_line(c, status);
        c.loop->finish(c, follow_up::drain);
        return;
    }
    // "Content-length" as the session protocol spells it: clients read the
    // line as written.
    std::string head = std::string(kProtocol) +
                       " 200\r\nContent-length: " + std::to_string(reply.size()) + "\r\n\r\n";
    const size_t made = reply.size();
    if (reply.size() <= 16 * 1024) {
        head += reply;
        reply.clear();
    }
    c.out.start(std::move(head), std::move(reply), false);
    c.out.charge(call.hold(made), made);
    c.loop->finish(c, follow_up::close);
}

}  // namespace

const protocol qlp_protocol = {
    "session protocol",
    []() -> std::unique_ptr<session> { return std::make_unique<qlp_session>(); },
    [](int fd) { send_and_close(fd, kBusy, sizeof kBusy - 1); },
};

}  // namespace serve
