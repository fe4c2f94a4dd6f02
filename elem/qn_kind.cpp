// The names of the kinds of a call's outcome.
#include "quilan/errors.h"

namespace {

// Indexed by qn_kind_t.
constexpr const char *kKindNames[] = {
    "passed",      "api",  "resolve",   "connect",   "connection-lost", "timed-out", "tls",
    "certificate", "auth", "bad-reply", "too-large", "no-memory",       "invalid",
};

}  // namespace

extern "C" const char *qn_kind_name(qn_kind_t kind)
{
    const auto k = static_cast<unsigned>(kind);
    return k < sizeof kKindNames / sizeof kKindNames[0] ? kKindNames[k] : "unknown";
}
