// The quilan-serve fixture of every test that starts the bundled server,
// and a runner for the programs these tests start (the tools, curl,
// xmllint, openssl) that captures their output and exit status. Every
// process started here is bounded in time and stopped, also when the test
// fails.
#ifndef QN_TEST_SUPPORT_SERVE_H
#define QN_TEST_SUPPORT_SERVE_H

#include <sys/types.h>

#include <string>
#include <vector>

#include "support/child.h"
#include "support/serve_process.h"

namespace qn_test {

inline std::string invoke_binary() { return binary("tools/invoke/quilan-invoke"); }
inline std::string admin_binary() { return binary("tools/admin/quilan-admin"); }

struct RunResult {
    int status = -1;  // exit status; -1 when killed or not started
    bool timed_out = false;
    std::string out, err;
    long max_rss_kb = 0;  // the process's peak resident set (wait4)
};

// Runs argv with environment changes as exec_plan takes them, standard
// input from stdin_path, for at most timeout_ms; a process still running
// then is killed.
RunResult run(const std::vector<std::string> &argv, const std::vector<std::string> &env = {},
              int timeout_ms = 30000, const std::string &stdin_path = "/dev/null");

// True when xmllint finds the text a well-formed document.
bool well_formed(const std::string &xml);

// The users of every fixture server, beside "viewer" (password "v1ew"),
// whose line names no role.
constexpr char kAdminUser[] = "admin";
constexpr char kAdminPassword[] = "s3cret";
constexpr char kReaderUser[] = "reader";
constexpr char kReaderPassword[] = "r3ad";

// One running quilan-serve with the fixture's users, on free loopback
// ports, with a read time-out of 3 s (a stalled connection ends well within
// the 5-s receive time-out of the raw-socket helpers); extra follows, so a
// test's own options take precedence. Its standard error goes to a file of
// its own. The destructor stops a server still running and expects a clean
// exit: a crash, a sanitizer report or a leak at exit shows there.
class Serve {
public:
    explicit Serve(std::vector<std::string> extra = {});
    ~Serve();
    Serve(const Serve &) = delete;
    Serve &operator=(const Serve &) = delete;

    // All four listeners came up.
    bool ok() const { return proc_.pid() > 0 && proc_.listeners() == 4; }
    // The listener's port ("http", "https", "qlp", "qlps"), -1 when it is off.
    int port(const std::string &listener) const { return proc_.port(listener); }
    pid_t pid() const { return proc_.pid(); }
    const std::string &ports_line() const { return proc_.ports_line(); }
    // What the server wrote to standard error so far.
    std::string stderr_text() const { return read_file(err_path_); }
    // Resident set size in kB from /proc/<pid>/status, -1 when unreadable.
    long rss_kb() const { return status_kb("VmRSS", proc_.pid()); }
    // SIGTERM, then at most timeout_ms for the process to end (SIGKILL
    // after that); its exit status, -1 when killed or not running.
    int stop(int timeout_ms = 5000) { return proc_.stop(timeout_ms); }

private:
    std::string err_path_;
    ServeProcess proc_;
};

}  // namespace qn_test

#endif
