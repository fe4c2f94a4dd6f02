// The access log of --verbose: one line per answered request on standard
// error, with unprintable bytes replaced.
#include "access_log.h"

#include <cstdio>
#include <mutex>
#include <string>

namespace serve {
namespace {

std::string printable(std::string_view s, size_t max)
{
    std::string out;
    for (char c : s.substr(0, max)) {
        unsigned char u = static_cast<unsigned char>(c);
        out += (u < 0x20 || u >= 0x7F) ? '?' : c;
    }
    return out;
}

std::mutex g_log_mu;

}  // namespace

void access_log(std::string_view peer, std::string_view protocol, std::string_view what,
                std::string_view user, int status)
{
    std::string line = printable(peer, 64) + " " + printable(protocol, 8) + " " +
                       printable(what, 200) +
                       " user=" + (user.empty() ? std::string("-") : printable(user, 64)) +
                       " status=" + std::to_string(status) + "\n";
    std::lock_guard<std::mutex> lock(g_log_mu);
    std::fputs(line.c_str(), stderr);
}

}  // namespace serve
