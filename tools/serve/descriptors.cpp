// The descriptor limit and the count of open descriptors.
#include "descriptors.h"

#include <dirent.h>
#include <sys/resource.h>

#include <cstdint>

namespace serve {
namespace {

// Kept back besides the loops' refusals: a library that opens a file
// (random numbers, name look-ups, a sanitizer's runtime).
constexpr size_t kSpare = 8;
// Kept back when the open descriptors cannot be counted.
constexpr size_t kUncounted = 64;

}  // namespace

size_t raise_descriptor_limit()
{
    rlimit lim{};
    if (getrlimit(RLIMIT_NOFILE, &lim) != 0)
        return SIZE_MAX;
    if (lim.rlim_cur < lim.rlim_max) {
        rlimit raised = lim;
        raised.rlim_cur = lim.rlim_max;
        if (setrlimit(RLIMIT_NOFILE, &raised) == 0)
            lim = raised;
    }
    return lim.rlim_cur == RLIM_INFINITY ? SIZE_MAX : static_cast<size_t>(lim.rlim_cur);
}

size_t open_descriptors()
{
    DIR *dir = opendir("/proc/self/fd");
    if (dir == nullptr)
        return 0;
    size_t n = 0;
    while (const dirent *e = readdir(dir))
        n += e->d_name[0] != '.';
    closedir(dir);
    // The directory's own descriptor was among them.
    return n > 0 ? n - 1 : 0;
}

size_t connection_room(size_t limit, size_t used, size_t loops)
{
    if (limit == SIZE_MAX)
        return SIZE_MAX;
    if (used == 0)
        return limit > 2 * kUncounted ? limit - kUncounted : limit / 2;
    const size_t kept = used + loops + kSpare;
    return limit > kept ? limit - kept : 0;
}

}  // namespace serve
