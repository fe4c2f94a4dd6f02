// One quilan-serve process for the tests that talk to the bundled server:
// started with the given arguments, its standard error in a file, its
// listeners read from the ports line it prints, and stopped (SIGTERM, then
// SIGKILL) by stop() or the destructor, also when the test fails.
#ifndef QN_TEST_SUPPORT_SERVE_PROCESS_H
#define QN_TEST_SUPPORT_SERVE_PROCESS_H

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <cstdlib>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "support/child.h"

namespace qn_test {

class ServeProcess {
public:
    // args follow the program name; standard error goes to err_path
    // (appended to, or truncated first); the ports line is awaited for at
    // most wait_ms.
    ServeProcess(const std::vector<std::string> &args, const std::string &err_path, bool append_err,
                 int wait_ms)
    {
        std::vector<std::string> argv = {serve_binary()};
        argv.insert(argv.end(), args.begin(), args.end());
        const exec_plan plan(argv);
        int out[2];
        if (pipe2(out, O_CLOEXEC) != 0)
            return;
        const pid_t parent = getpid();
        pid_ = fork();
        if (pid_ == 0) {
            end_with_parent(parent);
            dup2(out[1], 1);
            const int mode = O_WRONLY | O_CREAT | (append_err ? O_APPEND : O_TRUNC);
            const int err = open(err_path.c_str(), mode, 0600);
            if (err >= 0)
                dup2(err, 2);
            exec_program(plan);
        }
        close(out[1]);
        out_fd_ = out[0];
        read_ports(wait_ms);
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

    // SIGTERM, then at most timeout_ms for the process to end (SIGKILL
    // after that); its exit status, -1 when killed or not running.
    int stop(int timeout_ms = 5000)
    {
        if (pid_ <= 0)
            return exit_status_;
        exit_status_ = stop_child(pid_, timeout_ms);
        pid_ = -1;
        close(out_fd_);
        return exit_status_;
    }

private:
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
