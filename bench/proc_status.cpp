// Memory figures of another process from /proc.
#include "proc_status.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace bench {

// Reads and resets another process's memory figures through the text files Linux keeps under
// /proc/PID, opening the file anew on each call.
long proc_status_kib(pid_t pid, const char *field)
{
    const std::string path = "/proc/" + std::to_string(pid) + "/status";
    FILE *f = std::fopen(path.c_str(), "r");
    if (!f)
        return -1;
    const size_t n = std::strlen(field);
    char line[256];
    long kib = -1;
    while (std::fgets(line, sizeof line, f)) {
        // The colon check demands the whole key, so "VmR" does not match "VmRSS:".
        if (std::strncmp(line, field, n) == 0 && line[n] == ':') {
            kib = std::atol(line + n + 1);
            break;
        }
    }
    std::fclose(f);
    return kib;
}

bool reset_peak_rss(pid_t pid)
{
    // Writing 5 to clear_refs resets the peak resident set size.
    const std::string path = "/proc/" + std::to_string(pid) + "/clear_refs";
    FILE *f = std::fopen(path.c_str(), "w");
    if (!f)
        return false;
    const bool ok = std::fputs("5", f) >= 0;
    // fputs may only fill the buffer; the write reaches the kernel in fclose, where a refusal
    // shows.
    return std::fclose(f) == 0 && ok;
}

}  // namespace bench
