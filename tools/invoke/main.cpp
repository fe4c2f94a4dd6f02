// quilan-invoke: calls an API on a server and writes the result as XML,
// JSON or text; the exit status tells the class of failure (--help).
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>

#include "cli_options.h"
#include "credentials.h"
#include "exit_status.h"
#include "output.h"
#include "output_file.h"
#include "quilan/quilan.hpp"
#include "request.h"
#include "session.h"
#include "tls_options.h"
#include "verbose.h"

namespace {

using namespace qn_tools;

// One call: the result written, failed or not, and the status of its
// kind. The output file takes the result when the server answered; the
// failed result of a call that got no answer leaves it as it was.
int single_call(const invoke::options &opt, const invoke::credentials &cred, qn_elem_t *request,
                invoke::output_file &out)
{
    std::string err;
    qn_server_t *s = invoke::open_handle(opt, cred, &err);
    if (!s) {
        std::fprintf(stderr, "%s: %s\n", invoke::kTool, err.c_str());
        return out.finish(false, kExitFailed);
    }
    quilan::Elem result;
    {
        std::optional<invoke::verbose_trace> trace;
        if (opt.verbose)
            trace.emplace(opt, cred.user);
        result = quilan::Elem(qn_server_invoke_elem(s, request));
    }
    const qn_kind_t kind = qn_server_get_last_kind(s);
    qn_server_close(s);
    if (!result) {
        std::fprintf(stderr, "%s: no result: %s\n", invoke::kTool, std::strerror(errno));
        return out.finish(false, kExitFailed);
    }
    const bool written =
        invoke::write_result(out.stream(), result.get(), opt.format, opt.pretty || out.terminal());
    invoke::report_failures(opt, result.get());
    int status = exit_for_kind(kind);
    const bool answered = server_answered(kind);
    if (const long left = answered ? invoke::calls_not_run(request, result.get()) : 0) {
        std::fprintf(stderr, "%s: %ld call%s not run\n", invoke::kTool, left, left == 1 ? "" : "s");
        status = combine(static_cast<exit_status>(status), kExitFailed);
    }
    if (!written && !std::ferror(out.stream())) {
        std::fprintf(stderr, "%s: cannot write the result: %s\n", invoke::kTool,
                     std::strerror(errno));
        status = combine(static_cast<exit_status>(status), kExitFailed);
        return out.finish(false, status);
    }
    return out.finish(answered, status);
}

}  // namespace

int main(int argc, char **argv)
{
    invoke::options opt;
    if (int rc = invoke::parse_options(argc, argv, &opt); rc >= 0)
        return rc;
    if (opt.trace || opt.verbose)
        setenv("XMLDEBUG", "1", 1);
    invoke::credentials cred;
    std::string err;
    if (!invoke::resolve_credentials(opt, &cred.user, &cred.password, &err))
        return usage_error(invoke::kTool, err);

    quilan::Elem request(invoke::build_request(opt, &err));
    if (!request)
        return usage_error(invoke::kTool, err);
    quilan::Library lib;
    if (!lib.ok()) {
        std::fprintf(stderr, "%s: %s\n", invoke::kTool, lib.error());
        return kExitFailed;
    }
    invoke::output_file out;
    if (!out.open(opt.output_file, &err)) {
        std::fprintf(stderr, "%s: %s\n", invoke::kTool, err.c_str());
        return kExitWrite;
    }
    if (opt.tls.insecure && opt.tls_transport())
        warn_insecure(invoke::kTool);
    if (opt.load_mode())
        return out.finish(true, invoke::run_load(opt, cred, request.get(), out.stream()));
    return single_call(opt, cred, request.get(), out);
}
