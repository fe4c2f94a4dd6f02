// quilan-invoke: calls an API on a server and writes the result as XML,
// JSON or text; the exit status tells the class of failure (--help).
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "cli_options.h"
#include "exit_status.h"
#include "output.h"
#include "password.h"
#include "quilan/quilan.hpp"
#include "session.h"
#include "tls_options.h"

namespace {

using namespace qn_tools;

// The stream the result goes to. Standard output gets a descriptor of its
// own and descriptor 1 is pointed at standard error, so that anything the
// library prints there cannot mix with the result.
FILE *open_output(const invoke::options &opt)
{
    if (!opt.output_file.empty())
        return std::fopen(opt.output_file.c_str(), "w");
    const int fd = fcntl(1, F_DUPFD_CLOEXEC, 3);
    FILE *out = fd >= 0 ? fdopen(fd, "w") : nullptr;
    if (out) {
        std::fflush(stdout);
        dup2(2, 1);
    }
    return out;
}

// Flushes and closes out: the write-error status when anything written to
// it was lost, else status.
int close_output(FILE *out, const invoke::options &opt, int status)
{
    const bool failed = std::fflush(out) != 0 || std::ferror(out);
    const int err = errno;
    const bool closed = std::fclose(out) == 0;
    if (failed || !closed) {
        std::fprintf(stderr, "%s: cannot write %s: %s\n", invoke::kTool,
                     opt.output_file.empty() ? "the output" : opt.output_file.c_str(),
                     std::strerror(failed ? err : errno));
        return kExitWrite;
    }
    return status;
}

}  // namespace

int main(int argc, char **argv)
{
    invoke::options opt;
    if (int rc = invoke::parse_options(argc, argv, &opt); rc >= 0)
        return rc;
    if (opt.trace)
        setenv("XMLDEBUG", "1", 1);
    std::string password, err;
    if (!opt.user.empty() && !qn_tools::read_password(opt.password, "Password: ", &password, &err))
        return usage_error(invoke::kTool, err);

    quilan::Elem request(invoke::build_request(opt, &err));
    if (!request)
        return usage_error(invoke::kTool, err);
    quilan::Library lib;
    if (!lib.ok()) {
        std::fprintf(stderr, "%s: %s\n", invoke::kTool, lib.error());
        return kExitFailed;
    }
    FILE *out = open_output(opt);
    if (!out) {
        std::fprintf(stderr, "%s: cannot open %s: %s\n", invoke::kTool,
                     opt.output_file.empty() ? "standard output" : opt.output_file.c_str(),
                     std::strerror(errno));
        return kExitWrite;
    }
    if (opt.tls.insecure && opt.tls_transport())
        warn_insecure(invoke::kTool);
    if (opt.load_mode())
        return close_output(out, opt, invoke::run_load(opt, password, request.get(), out));

    qn_server_t *s = invoke::open_handle(opt, password, &err);
    if (!s) {
        std::fprintf(stderr, "%s: %s\n", invoke::kTool, err.c_str());
        return close_output(out, opt, kExitFailed);
    }
    quilan::Elem result(qn_server_invoke_elem(s, request.get()));
    qn_server_close(s);
    if (!result) {
        std::fprintf(stderr, "%s: no result: %s\n", invoke::kTool, std::strerror(errno));
        return close_output(out, opt, kExitFailed);
    }
    // The result is written whole, failed or not; the status tells its class.
    const bool written = invoke::write_result(out, result.get(), opt.format, false);
    int status = invoke::judge_result(opt, result.get());
    if (!written && !std::ferror(out)) {
        std::fprintf(stderr, "%s: cannot write the result: %s\n", invoke::kTool,
                     std::strerror(errno));
        status = combine(static_cast<exit_status>(status), kExitFailed);
    }
    return close_output(out, opt, status);
}
