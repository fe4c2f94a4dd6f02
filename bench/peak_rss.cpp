// Resetting the peak resident size of another process.
#include "peak_rss.h"

#include <cstdio>
#include <string>

namespace bench {

bool reset_peak_rss(pid_t pid)
{
    // Writing 5 to clear_refs resets the peak resident set size.
    const std::string path = "/proc/" + std::to_string(pid) + "/clear_refs";
    FILE *f = std::fopen(path.c_str(), "w");
    if (!f)
        return false;
    const bool ok = std::fputs("5", f) >= 0;
    return std::fclose(f) == 0 && ok;
}

}  // namespace bench
