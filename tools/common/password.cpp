// Reading a password from a file, the environment or the terminal (echo off,
// the terminal put back on SIGINT, SIGTERM and SIGTSTP).
#include "password.h"

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <sys/signalfd.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

namespace qn_tools {
namespace {

// The prompt blocks SIGINT, SIGTERM and SIGTSTP and takes them from a
// signalfd beside the terminal: a signal puts the terminal back first and
// then takes its default course (no handler runs, so nothing async).
class prompt_signals {
public:
    prompt_signals()
    {
        sigemptyset(&set_);
        for (int sig : {SIGINT, SIGTERM, SIGTSTP})
            sigaddset(&set_, sig);
        pthread_sigmask(SIG_BLOCK, &set_, &old_);
        fd_ = signalfd(-1, &set_, SFD_CLOEXEC);
        if (fd_ < 0)  // no signalfd: the signals act as they would without a prompt
            pthread_sigmask(SIG_SETMASK, &old_, nullptr);
    }
    ~prompt_signals()
    {
        if (fd_ < 0)
            return;
        close(fd_);
        // A signal that came after the last wait is still pending: it acts
        // now, with the terminal already restored.
        pthread_sigmask(SIG_SETMASK, &old_, nullptr);
    }
    prompt_signals(const prompt_signals &) = delete;
    prompt_signals &operator=(const prompt_signals &) = delete;

    // Waits until tty is readable; false with errno set on a failure.
    // A signal meanwhile runs its default action with the terminal as it
    // was; after a stop the prompt goes on quietly.
    bool wait_readable(int tty, const termios &saved, const termios &quiet)
    {
        for (;;) {
            pollfd p[2] = {{tty, POLLIN, 0}, {fd_, POLLIN, 0}};
            if (poll(p, fd_ < 0 ? 1 : 2, -1) < 0) {
                if (errno == EINTR)
                    continue;
                return false;
            }
            if (p[0].revents)
                return true;
            signalfd_siginfo si{};
            if (read(fd_, &si, sizeof si) != static_cast<ssize_t>(sizeof si))
                continue;
            tcsetattr(tty, TCSANOW, &saved);
            (void)!write(tty, "\n", 1);
            take_default(static_cast<int>(si.ssi_signo));
            tcsetattr(tty, TCSANOW, &quiet);  // only a stop comes back
        }
    }

private:
    static void take_default(int sig)
    {
        struct sigaction dfl {
        }, was{};
        dfl.sa_handler = SIG_DFL;
        sigemptyset(&dfl.sa_mask);
        sigaction(sig, &dfl, &was);
        sigset_t one;
        sigemptyset(&one);
        sigaddset(&one, sig);
        raise(sig);  // pending until the unblock below
        pthread_sigmask(SIG_UNBLOCK, &one, nullptr);
        pthread_sigmask(SIG_BLOCK, &one, nullptr);
        sigaction(sig, &was, nullptr);
    }

    sigset_t set_{};
    sigset_t old_{};
    int fd_ = -1;
};

bool from_file(const std::string &path, std::string *out, std::string *err)
{
    int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    struct stat st {};
    if (fd < 0 || fstat(fd, &st) != 0) {
        *err = "cannot read the password file " + path + ": " + std::strerror(errno);
        if (fd >= 0)
            close(fd);
        return false;
    }
    // Others who may write the file may choose the password as well.
    if (st.st_mode & (S_IRGRP | S_IWGRP | S_IROTH | S_IWOTH)) {
        close(fd);
        *err = "the password file " + path +
               " is readable or writable by group or others (chmod 600 it)";
        return false;
    }
    std::string text;
    char buf[256];
    ssize_t n;
    while ((n = read(fd, buf, sizeof buf)) > 0 && text.size() < 65536)
        text.append(buf, static_cast<size_t>(n));
    close(fd);
    if (n < 0) {
        *err = "cannot read the password file " + path + ": " + std::strerror(errno);
        return false;
    }
    text.resize(std::min(text.find('\n'), text.size()));
    if (!text.empty() && text.back() == '\r')
        text.pop_back();
    *out = text;
    return true;
}

}  // namespace

bool read_password(const password_source &src, const char *prompt, std::string *out,
                   std::string *err)
{
    if (!src.file.empty())
        return from_file(src.file, out, err);
    if (const char *v = src.env.empty() ? nullptr : std::getenv(src.env.c_str())) {
        *out = v;
        return true;
    }
    int fd = open("/dev/tty", O_RDWR | O_NOCTTY | O_CLOEXEC);
    termios saved{};
    if (fd < 0 || tcgetattr(fd, &saved) != 0) {
        if (fd >= 0)
            close(fd);
        *err = "a password is needed: set $" + src.env +
               ", give --password-file FILE or run on a terminal";
        return false;
    }
    termios quiet = saved;
    quiet.c_lflag &= ~static_cast<tcflag_t>(ECHO);
    std::string pw;
    int failure = 0;
    {
        prompt_signals signals;
        tcsetattr(fd, TCSAFLUSH, &quiet);
        (void)!write(fd, prompt, std::strlen(prompt));
        for (;;) {
            char c = 0;
            ssize_t n = signals.wait_readable(fd, saved, quiet) ? read(fd, &c, 1) : -1;
            if (n < 0 && errno == EINTR)
                continue;
            if (n < 0)
                failure = errno;
            if (n <= 0 || c == '\n' || c == '\r')
                break;
            pw.push_back(c);
        }
        (void)!write(fd, "\n", 1);
        tcsetattr(fd, TCSAFLUSH, &saved);
    }
    close(fd);
    if (failure) {
        *err = std::string("cannot read the password: ") + std::strerror(failure);
        return false;
    }
    *out = pw;
    return true;
}

}  // namespace qn_tools
