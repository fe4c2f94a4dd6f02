// The library's traces of quilan-admin's exchanges, and the lines that
// name the host of each.
#include "trace.h"

#include <cstdio>
#include <string>

namespace admin {

void start_tracing()
{
    std::setvbuf(stdout, nullptr, _IONBF, 0);
    http_set_snoop(1);
    __atomic_store_n(&qn_xml_debug, 1, __ATOMIC_RELAXED);
}

void trace_before(const appliance_host &h, const arg_list &args)
{
    std::string words;
    for (const std::string &a : args)
        words += " " + a;
    std::fprintf(stderr, "* %s:%s, user '%s'\n", h.label().c_str(), words.c_str(), h.user.c_str());
}

void trace_after(const appliance_host &h, const outcome &o)
{
    std::fprintf(stderr, "\n* %s: %s (%s)\n", h.label().c_str(), o.passed() ? "OK" : "FAILED",
                 qn_kind_name(o.kind));
}

}  // namespace admin
