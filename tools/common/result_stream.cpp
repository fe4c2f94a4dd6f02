// The result stream of the clients: standard output on its own descriptor.
#include "result_stream.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "cli_options.h"
#include "exit_status.h"

namespace qn_tools {

FILE *take_standard_output()
{
    const int fd = fcntl(1, F_DUPFD_CLOEXEC, 3);
    FILE *out = fd >= 0 ? fdopen(fd, "w") : nullptr;
    if (!out) {
        const int err = errno;
        if (fd >= 0)
            close(fd);
        errno = err;
        return nullptr;
    }
    std::fflush(stdout);
    dup2(2, 1);
    return out;
}

FILE *open_result_stream()
{
    FILE *out = take_standard_output();
    return out ? out : stdout;
}

int close_result_stream(const char *tool, FILE *out, const char *what, int status)
{
    if (out == stdout)
        return finish_stdout(tool, status);
    const bool failed = std::fflush(out) != 0 || std::ferror(out);
    const int err = errno;
    const bool closed = std::fclose(out) == 0;
    if (failed || !closed) {
        std::fprintf(stderr, "%s: cannot write %s: %s\n", tool, what,
                     std::strerror(failed ? err : errno));
        return kExitWrite;
    }
    return status;
}

}  // namespace qn_tools
