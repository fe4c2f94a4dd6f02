// Fuzz entry for the sessions of quilan-serve over a connection: the input
// (as for the framing target) is served as one connection by the HTTP or
// the session front end (first byte) on an event loop, with a fixed reply
// behind it, so that the socket path and the checks after the head
// (lengths, expectations, credentials) run too. The framing itself is fuzzed fed bytes directly
// by the framing target.
#ifndef QN_FUZZ_SERVE_SESSION_ENTRY_H
#define QN_FUZZ_SERVE_SESSION_ENTRY_H

#include <cstdlib>
#include <string>

#include "fuzz/fuzz_entries.h"
#include "fuzz/fuzz_feed.h"
#include "tools/serve/http_session.h"
#include "tools/serve/loop_group.h"
#include "tools/serve/qlp_session.h"
#include "tools/serve/services.h"
#include "tools/serve/session_env.h"
#include "tools/serve/users.h"

namespace qn_fuzz {

namespace detail {

class FixedServices : public serve::services {
public:
    bool api(const std::string &user, const std::string &document, const std::string &,
             std::string *reply) override
    {
        QN_FUZZ_CHECK(!user.empty());
        if (document.find("noreply") != std::string::npos)
            return false;
        *reply = "<?xml version='1.0' encoding='UTF-8' ?>\n<quilan version='1.21'>"
                 "<results status='passed'/></quilan>";
        return true;
    }
    std::string appliance(const std::string &user, serve::user_role, const std::string &) override
    {
        QN_FUZZ_CHECK(!user.empty());
        return "<jv-admin><results status='passed'/></jv-admin>";
    }
};

struct ServeWorld {
    serve::config cfg;
    serve::user_store users;
    FixedServices services;
    ServeWorld()
    {
        cfg.read_timeout_ms = 500;
        cfg.idle_timeout_ms = 500;
        cfg.max_body = 64 * 1024;
        cfg.max_header_bytes = 4096;
        cfg.max_header_count = 32;
        cfg.users.push_back({"fuzzuser", "admin"});
        cfg.users.push_back({"reader", "readonly"});
        setenv("QN_SERVE_PASSWORD", "fuzzpass", 1);
        QN_FUZZ_CHECK(users.load(cfg));
    }
};

inline ServeWorld &serve_world()
{
    static ServeWorld *w = new ServeWorld();
    return *w;
}

}  // namespace detail

inline int entry_serve_session(const uint8_t *data, size_t size)
{
    if (size < 1)
        return 0;
    if (size > kMaxInput)
        size = kMaxInput;
    const bool qlp = data[0] & 1;
    detail::ServeWorld &w = detail::serve_world();
    FedSocket fed(data + 1, size - 1, true);
    if (!fed.ok())
        return 0;
    {
        // One loop and one worker serve the connection until it ends.
        serve::session_env env{w.cfg, w.users, w.services};
        serve::loop_group group(env, 1, 1, 4, 4);
        group.serve_one(fed.release_near(), qlp ? serve::qlp_protocol : serve::http_protocol,
                        "fuzz-peer");
    }
    return 0;
}

}  // namespace qn_fuzz

#endif
