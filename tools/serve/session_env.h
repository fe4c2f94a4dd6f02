// What the protocol sessions serve requests with: the configuration, the
// users, the services behind the front ends (the backend) and what slows
// down failed logins (none: no login waits) and the bounds on the memory
// that request bodies and replies hold.
#ifndef QN_SERVE_SESSION_ENV_H
#define QN_SERVE_SESSION_ENV_H

#include "config.h"
#include "login_guard.h"
#include "request_budget.h"
#include "services.h"
#include "users.h"

namespace serve {

struct session_env {
    const config &cfg;
    const user_store &users;
    services &backend;
    login_guard *guard = nullptr;
    request_budget *budget = nullptr;   // none: bodies are bounded by --max-body alone
    request_budget *replies = nullptr;  // reply memory (reply_memory.h); none: unbounded
};

}  // namespace serve

#endif
