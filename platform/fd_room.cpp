// Room in the descriptor table (fd_room.h).
#include "platform/fd_room.h"

#include <cerrno>
#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

namespace quilan::detail {

void fd_room(size_t n)
{
    const int saved = errno;
    // The table grows to hold the highest descriptor placed in it and
    // keeps that size: one placed n beyond the lowest free one, closed at
    // once, makes the room in one step.
    const int low = open("/dev/null", O_RDONLY | O_CLOEXEC);
    rlimit lim{};
    if (low >= 0 && getrlimit(RLIMIT_NOFILE, &lim) == 0) {
        const rlim_t cap = lim.rlim_cur == RLIM_INFINITY ? rlim_t(1) << 20 : lim.rlim_cur;
        rlim_t want = rlim_t(low) + n;
        if (want >= cap)
            want = cap > 0 ? cap - 1 : 0;
        if (want > rlim_t(low)) {
            const int far = fcntl(low, F_DUPFD_CLOEXEC, int(want));
            if (far >= 0)
                close(far);
        }
    }
    if (low >= 0)
        close(low);
    errno = saved;
}

}  // namespace quilan::detail
