// The login check both front ends share, in the turn that login_guard
// gives the peer address: a login from an address that failed lately
// waits on the loop (conn_phase::held) before it is checked, and the
// refusal of a failed one goes out only once its delay has passed.
#ifndef QN_SERVE_SESSION_LOGIN_H
#define QN_SERVE_SESSION_LOGIN_H

#include <cstdint>
#include <string_view>

#include "connection.h"
#include "users.h"

namespace serve {

struct login_result {
    user_role role = user_role::none;
    int64_t refusal_at = 0;  // when a refusal may go out; 0: at once
};

// Loop thread: checks the credentials given on c when it is the peer's
// turn. False when it is not: the connection is held and the session's
// login resumes in its turn (session::resume), or, when it cannot wait that long, it has
// been given the busy answer.
bool check_login(connection &c, std::string_view user, std::string_view password,
                 login_result *out);

}  // namespace serve

#endif
