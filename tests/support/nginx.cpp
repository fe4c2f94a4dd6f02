// nginx on a free loopback port (nginx.h).
#include "support/nginx.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <fstream>
#include <thread>

#include "support/child.h"
#include "support/loopback.h"

namespace qn_test {
namespace {

// Whether something accepts connections on 127.0.0.1:port.
bool accepts(int port)
{
    const int fd = connect_loopback(port);
    if (fd >= 0)
        close(fd);
    return fd >= 0;
}

}  // namespace

std::string nginx_binary() { return find_program("nginx"); }

// The folder goes in unquoted, so a blank or a semicolon in dir would break the configuration.
std::string nginx_temp_paths(const std::string &dir)
{
    return "  client_body_temp_path " + dir + "/body;\n  proxy_temp_path " + dir +
           "/proxy;\n  fastcgi_temp_path " + dir + "/fastcgi;\n  uwsgi_temp_path " + dir +
           "/uwsgi;\n  scgi_temp_path " + dir + "/scgi;\n";
}

std::string NginxProcess::error_log() const { return read_file(dir_ + "/error.log"); }

bool NginxProcess::start(const NginxLaunch &how)
{
    dir_ = how.dir;
    // Any failure is tried again, not just a taken port; each try picks a new port and writes the
    // configuration anew. problem_ keeps the last try's reason.
    for (int attempt = 0; attempt < 3; ++attempt)
        if (start_once(how))
            return true;
    return false;
}

bool NginxProcess::start_once(const NginxLaunch &how)
{
    port_ = free_port();
    const std::string conf = dir_ + "/nginx.conf";
    // The temporary stream is closed at the end of the condition, so the file is written out
    // before nginx is started.
    if (!(std::ofstream(conf) << how.config(port_))) {
        problem_ = "cannot write " + conf;
        return false;
    }
    // The plan and the output path are made before the fork, so that the child allocates nothing.
    const exec_plan plan({how.binary, "-p", dir_, "-e", dir_ + "/error.log", "-c", conf}, how.env);
    const std::string out = dir_ + "/nginx.out";
    const pid_t parent = getpid();
    pid_ = fork();
    if (pid_ == 0) {
        // nginx's master stops its workers on SIGTERM.
        end_with_parent(parent, SIGTERM);
        const int null = open("/dev/null", O_RDONLY);
        const int log = open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        // Both of nginx's output streams go to nginx.out, and it gets no input from the tests'
        // terminal.
        dup2(null, 0);
        dup2(log, 1);
        dup2(log, 2);
        exec_program(plan);
    }
    if (pid_ < 0) {
        problem_ = "cannot run " + how.binary;
        return false;
    }
    // Up once it accepts connections; gone when it ended on its own.
    const int64_t deadline = now_ms() + how.wait_ms;
    while (now_ms() < deadline) {
        if (accepts(port_))
            return true;
        int status = 0;
        if (waitpid(pid_, &status, WNOHANG) == pid_) {
            problem_ = "nginx ended at start-up:\n" + error_log();
            // This waitpid has already reaped the child; with -1, stop() cannot signal a process
            // that was given the same pid later.
            pid_ = -1;
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    problem_ = "nginx did not come up:\n" + error_log();
    // nginx still runs but accepts nothing, so it is ended before the next try.
    stop();
    return false;
}

void NginxProcess::stop(int timeout_ms)
{
    if (pid_ > 0)
        stop_child(pid_, timeout_ms);
    // Makes a second stop() do nothing, as when the destructor follows an explicit one.
    pid_ = -1;
}

}  // namespace qn_test
