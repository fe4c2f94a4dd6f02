// The running cost estimate of each kind of call, and the first call element
// of a request document that the kind is made from.
#include "call_costs.h"

#include <algorithm>
#include <cctype>

namespace serve {
namespace {

uint64_t fnv(uint64_t h, std::string_view s)
{
    for (char c : s) {
        h ^= static_cast<unsigned char>(c);
        h *= 1099511628211ULL;
    }
    return h;
}

bool name_char(char c)
{
    unsigned char u = static_cast<unsigned char>(c);
    return u >= 0x80 || std::isalnum(u) || c == '-' || c == '_' || c == '.' || c == ':';
}

}  // namespace

std::string_view first_call(std::string_view d)
{
    bool in_root = false;
    for (size_t i = d.find('<'); i != std::string_view::npos && i + 1 < d.size();
         i = d.find('<', i)) {
        char next = d[i + 1];
        if (next == '?' || next == '!') {  // declaration, document type, comment
            i += 2;
            continue;
        }
        if (next == '/')
            return {};  // the root ends without a call
        size_t end = i + 1;
        while (end < d.size() && name_char(d[end]))
            ++end;
        if (in_root)
            return d.substr(i + 1, end - i - 1);
        in_root = true;
        i = end;
    }
    return {};
}

call_cost_table &call_costs()
{
    static call_cost_table costs;
    return costs;
}

call_cost_table::call_cost_table()
{
    for (auto &e : estimate_us_)
        e.store(kUnknown, std::memory_order_relaxed);
}

uint64_t call_cost_table::kind_of(bool session_protocol, std::string_view path,
                                  std::string_view document)
{
    uint64_t h = fnv(1469598103934665603ULL, session_protocol ? "qlp" : "http");
    h = fnv(h, path);
    // A separator between path and call name: "/ab" + "c" and "/a" + "bc"
    // are different kinds.
    return fnv(h ^ 0xff, first_call(document));
}

bool call_cost_table::quick(uint64_t kind) const
{
    return estimate_us_[kind % kSlots].load(std::memory_order_relaxed) <= kQuickUs;
}

void call_cost_table::record(uint64_t kind, uint64_t us)
{
    std::atomic<uint32_t> &e = estimate_us_[kind % kSlots];
    const uint32_t sample = static_cast<uint32_t>(std::min<uint64_t>(us, kUnknown - 1));
    uint32_t was = e.load(std::memory_order_relaxed);
    // Each run moves the estimate a quarter of the way: a run that was
    // only slow because its thread lost the processor does not turn the
    // kind away for long, and a truly slow one (milliseconds and more)
    // turns it away at once.
    uint32_t now = was == kUnknown ? sample
                   : sample >= was ? was + (sample - was) / 4
                                   : was - (was - sample) / 4;
    e.store(now, std::memory_order_relaxed);
}

}  // namespace serve
