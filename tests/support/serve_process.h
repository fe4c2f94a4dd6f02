// One quilan-serve process, for the tests' fixture (serve.h) and the
// benchmark: started with the given arguments and environment, its
// standard error in a file, its listeners read from the ports line it
// prints, and stopped (SIGTERM, then SIGKILL) by stop() or the destructor,
// also when the test fails.
#ifndef QN_TEST_SUPPORT_SERVE_PROCESS_H
#define QN_TEST_SUPPORT_SERVE_PROCESS_H

#include <fcntl.h>
#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "support/child.h"

namespace qn_test {

struct ServeLaunch {
    std::vector<std::string> args;  // after the program name
    // Standard error goes to this file (appended to, or truncated first);
    // "": it stays the starting process's.
    std::string err_path;
    bool append_err = false;
    int wait_ms = 10000;           // for the ports line
    std::vector<std::string> env;  // changes, as exec_plan takes them
    std::string binary = serve_binary();
};

class ServeProcess {
public:
    explicit ServeProcess(const ServeLaunch &how)
    {
        std::vector<std::string> argv = {how.binary};
        argv.insert(argv.end(), how.args.begin(), how.args.end());
        const exec_plan plan(argv, how.env);
        int out[2];
        if (pipe2(out, O_CLOEXEC) != 0)
            return;
        const pid_t parent = getpid();
        pid_ = fork();
        if (pid_ == 0) {
            end_with_parent(parent);
            dup2(out[1], 1);
            if (!how.err_path.empty()) {
                const int mode = O_WRONLY | O_CREAT | (how.append_err ? O_APPEND : O_TRUNC);
                const int err = open(how.err_path.c_str(), mode, 0600);
                if (err >= 0)
                    dup2(err, 2);
            }
            exec_program(plan);
        }
        close(out[1]);
        out_fd_ = out[0];
        read_ports(how.wait_ms);
    }
    ~ServeProcess() { stop(); }
    ServeProcess(const ServeProcess &) = delete;
    ServeProcess &operator=(const ServeProcess &) = delete;

    pid_t pid() const { return pid_; }
    // The listener's port, -1 when it did not come up.
    int port(const std::string &listener) const
    {
        auto it = ports_.find(listener);
        return it == ports_.end() ? -1 : it->second;
    }
    size_t listeners() const { return ports_.size(); }
    const std::string &ports_line() const { return ports_line_; }

    // Whether it has not ended yet (an ended one is waited for).
    bool running()
    {
        if (pid_ <= 0)
            return false;
        int status = 0;
        if (!has_ended(pid_, &status))
            return true;
        exit_status_ = status >= 0 && WIFEXITED(status) ? WEXITSTATUS(status) : -1;
        ended();
        return false;
    }

    // SIGTERM, then at most timeout_ms for the process to end (SIGKILL
    // after that); its exit status, -1 when killed or not running.
    int stop(int timeout_ms = 5000)
    {
        if (pid_ <= 0)
            return exit_status_;
        exit_status_ = stop_child(pid_, timeout_ms);
        ended();
        return exit_status_;
    }

private:
    void ended()
    {
        pid_ = -1;
        close(out_fd_);
        out_fd_ = -1;
    }

    // The first line on standard output: "ports name=port ...".
    void read_ports(int wait_ms)
    {
        std::string line;
        const int64_t deadline = now_ms() + wait_ms;
        while (line.find('\n') == std::string::npos && now_ms() < deadline) {
            pollfd p{out_fd_, POLLIN, 0};
            if (poll(&p, 1, static_cast<int>(deadline - now_ms())) <= 0)
                break;
            char buf[256];
            const ssize_t n = read(out_fd_, buf, sizeof buf);
            if (n <= 0)
                break;
            line.append(buf, static_cast<size_t>(n));
        }
        ports_line_ = line.substr(0, line.find('\n'));
        std::istringstream words(ports_line_);
        std::string w;
        words >> w;
        if (w != "ports")
            return;
        while (words >> w) {
            const size_t eq = w.find('=');
            if (eq != std::string::npos)
                ports_[w.substr(0, eq)] = std::atoi(w.c_str() + eq + 1);
        }
    }

    pid_t pid_ = -1;
    int out_fd_ = -1;
    int exit_status_ = -1;
    std::string ports_line_;
    std::map<std::string, int> ports_;
};

}  // namespace qn_test

#endif
