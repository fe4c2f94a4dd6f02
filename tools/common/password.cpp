#include "password.h"

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

namespace tools {
namespace {

// The terminal's settings while the prompt has echo off; the handlers put
// them back. Only async-signal-safe calls are made in the handlers.
volatile sig_atomic_t g_tty = -1;
termios g_saved{};
termios g_quiet{};

struct Saved {
    int sig;
    struct sigaction old;
};
Saved g_handlers[] = {{SIGINT, {}}, {SIGTERM, {}}, {SIGTSTP, {}}};

void on_signal(int sig)
{
    const int fd = g_tty;
    const int saved_errno = errno;
    if (fd >= 0) {
        tcsetattr(fd, TCSANOW, &g_saved);
        (void)!write(fd, "\n", 1);
    }
    // Let the signal take its default course: ending the process, or
    // stopping it until SIGCONT, after which the prompt goes on quietly.
    struct sigaction dfl{};
    dfl.sa_handler = SIG_DFL;
    sigemptyset(&dfl.sa_mask);
    struct sigaction mine{};
    sigaction(sig, &dfl, &mine);
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, sig);
    raise(sig);
    sigprocmask(SIG_UNBLOCK, &set, nullptr);
    // Only SIGTSTP comes back here.
    sigaction(sig, &mine, nullptr);
    if (fd >= 0)
        tcsetattr(fd, TCSANOW, &g_quiet);
    errno = saved_errno;
}

void install_handlers()
{
    struct sigaction sa{};
    sa.sa_handler = on_signal;
    sigemptyset(&sa.sa_mask);
    sa.sa_flags = SA_RESTART;
    for (Saved &h : g_handlers)
        sigaction(h.sig, &sa, &h.old);
}

void restore_handlers()
{
    for (Saved &h : g_handlers)
        sigaction(h.sig, &h.old, nullptr);
}

bool from_file(const std::string &path, std::string *out, std::string *err)
{
    int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    struct stat st{};
    if (fd < 0 || fstat(fd, &st) != 0) {
        *err = "cannot read the password file " + path + ": " + std::strerror(errno);
        if (fd >= 0)
            close(fd);
        return false;
    }
    if (st.st_mode & (S_IRGRP | S_IROTH)) {
        close(fd);
        *err = "the password file " + path + " is readable by group or others (chmod 600 it)";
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

} // namespace

bool read_password(const PasswordSource &src, const char *prompt, std::string *out, std::string *err)
{
    if (!src.file.empty())
        return from_file(src.file, out, err);
    if (const char *v = src.env.empty() ? nullptr : std::getenv(src.env.c_str())) {
        *out = v;
        return true;
    }
    int fd = open("/dev/tty", O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (fd < 0 || tcgetattr(fd, &g_saved) != 0) {
        if (fd >= 0)
            close(fd);
        *err = "a password is needed: set $" + src.env + ", give --password-file FILE or run on a terminal";
        return false;
    }
    g_quiet = g_saved;
    g_quiet.c_lflag &= ~static_cast<tcflag_t>(ECHO);
    g_tty = fd;
    install_handlers();
    tcsetattr(fd, TCSAFLUSH, &g_quiet);
    (void)!write(fd, prompt, std::strlen(prompt));
    std::string pw;
    char c;
    ssize_t n;
    while ((n = read(fd, &c, 1)) == 1 && c != '\n' && c != '\r')
        pw.push_back(c);
    (void)!write(fd, "\n", 1);
    tcsetattr(fd, TCSAFLUSH, &g_saved);
    g_tty = -1;
    restore_handlers();
    close(fd);
    if (n < 0) {
        *err = std::string("cannot read the password: ") + std::strerror(errno);
        return false;
    }
    *out = pw;
    return true;
}

} // namespace tools
