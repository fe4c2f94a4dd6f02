// Helpers for the server framework tests: a server with a configurable
// capability checker, request and reply texts, and a recording logger.
#ifndef QN_TESTS_SERVER_TEST_UTIL_H
#define QN_TESTS_SERVER_TEST_UTIL_H

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "platform/support.h"
#include "quilan/results.h"
#include "quilan/server.h"
#include "server/vorn_internal.h"

namespace qn_test {

inline constexpr const char *kNs = "http://example.test/ns";
inline constexpr const char *kDtd = "file:/etc/test.dtd";

// What the capability checker answers: 0 allows every call.
struct Gate {
    uint32_t refuse = 0;
    std::string reason;
    std::string last_api, last_user;
};

inline uint32_t gate_checker(const char *api, const char *user, void *data, char *reason)
{
    auto *g = static_cast<Gate *>(data);
    g->last_api = api;
    g->last_user = user;
    if (g->refuse)
        std::snprintf(reason, 256, "%s", g->reason.c_str());
    return g->refuse;
}

inline uint32_t allow_all(const char *, const char *, void *, char *) { return 0; }

// The three lines every reply starts with.
inline std::string reply_head(const char *dtd = kDtd, int major = 1, int minor = 0)
{
    char line[512];
    std::snprintf(line, sizeof line,
                  "<?xml version='1.0' encoding='UTF-8' ?>\n"
                  "<!DOCTYPE quilan SYSTEM '%s'>\n"
                  "<quilan version='%d.%d' xmlns='%s'>\n",
                  dtd, major, minor, QN_API_NAMESPACE_URI);
    return line;
}

inline std::string reply_doc(const std::string &results, const char *dtd = kDtd, int major = 1,
                             int minor = 0)
{
    return reply_head(dtd, major, minor) + results + "</quilan>";
}

// A request document holding `calls` under a root with `attrs`.
inline std::string request(const std::string &calls, const std::string &attrs = "version='1.0'")
{
    return "<?xml version='1.0' encoding='utf-8' ?>\n"
           "<!DOCTYPE quilan SYSTEM 'file:/etc/quilan_dorvan.dtd'>\n<quilan " +
           attrs + ">" + calls + "</quilan>";
}

inline std::string execute(vorn_server_t *s, const std::string &xml, const char *user = "alice",
                           const char *remote = "127.0.0.1")
{
    char *r = vorn_execute(s, user, xml.c_str(), remote);
    if (!r)
        return "<null>";
    std::string out = r;
    mempool_free(mempool_default(), r);
    return out;
}

// Messages a server's logger received, in order.
struct LogRecord {
    std::mutex m;
    std::vector<std::pair<uint32_t, std::string>> lines;
};
inline LogRecord g_log;

inline bool_t record_logger(vorn_t *, uint32_t flag, const char *msg)
{
    std::lock_guard<std::mutex> l(g_log.m);
    g_log.lines.emplace_back(flag, msg);
    return 1;
}

inline void log_reset()
{
    std::lock_guard<std::mutex> l(g_log.m);
    g_log.lines.clear();
}

// A minimal call context bound to `api`, for the checks used on their own.
struct Call {
    explicit Call(vorn_server_t *s, vorn_apilist_t *api) : ctx(qn_apicontext_new(s, "alice"))
    {
        ctx->api = api;
    }
    ~Call() { qn_apicontext_free(ctx); }
    vorn_t *ctx;
};

}  // namespace qn_test

#endif
