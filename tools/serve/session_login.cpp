// The login check in the peer address's turn.
#include "session_login.h"

#include "clock.h"
#include "loop_port.h"

namespace serve {

bool check_login(connection &c, std::string_view user, std::string_view password, login_result *out)
{
    const session_env &env = c.loop->env();
    // The clock itself, not the loop's time of its last wake-up: a
    // delay counts from the check.
    const int64_t now = now_ms();
    if (env.guard != nullptr) {
        const int64_t wait = env.guard->admit(c.peer, now);
        if (wait > 0) {
            if (!c.loop->hold(c, now + wait))
                c.exchange->refuse_busy(c);
            return false;
        }
    }
    out->role = env.users.authenticate(user, password);
    out->refusal_at = 0;
    if (env.guard != nullptr) {
        if (out->role != user_role::none)
            env.guard->succeeded(c.peer);
        else if (const int64_t delay = env.guard->failed(c.peer, now))
            out->refusal_at = now + delay;
    }
    return true;
}

}  // namespace serve
