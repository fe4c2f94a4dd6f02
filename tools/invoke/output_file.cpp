// Opening the result's stream, and the temporary file that replaces the
// output file only when the result is whole.
#include "output_file.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "exit_status.h"
#include "options.h"
#include "result_stream.h"

namespace invoke {
namespace {

// The temporary file that a signal removes; empty when there is none.
char g_temp[4096];
constexpr int kCleanupSignals[] = {SIGINT, SIGTERM, SIGHUP};

extern "C" void remove_temp_and_die(int sig)
{
    if (g_temp[0])
        unlink(g_temp);
    signal(sig, SIG_DFL);
    raise(sig);
}

// Blocks the signals around a change of g_temp, so that the handler sees
// either the old or the new name.
class signals_held {
public:
    signals_held()
    {
        sigset_t set;
        sigemptyset(&set);
        for (int sig : kCleanupSignals)
            sigaddset(&set, sig);
        pthread_sigmask(SIG_BLOCK, &set, &old_);
    }
    ~signals_held() { pthread_sigmask(SIG_SETMASK, &old_, nullptr); }
    signals_held(const signals_held &) = delete;
    signals_held &operator=(const signals_held &) = delete;

private:
    sigset_t old_;
};

void watch_temp(const std::string &temp)
{
    signals_held held;
    std::snprintf(g_temp, sizeof g_temp, "%s", temp.c_str());
    struct sigaction sa {};
    sa.sa_handler = remove_temp_and_die;
    sigemptyset(&sa.sa_mask);
    for (int sig : kCleanupSignals) {
        struct sigaction was {};
        // A signal the caller ignores stays ignored.
        if (sigaction(sig, nullptr, &was) == 0 && was.sa_handler != SIG_IGN)
            sigaction(sig, &sa, nullptr);
    }
}

void forget_temp()
{
    signals_held held;
    g_temp[0] = '\0';
}

// The file a path names: a symbolic link's target when it resolves.
std::string target_of(const std::string &path)
{
    struct stat st {};
    if (lstat(path.c_str(), &st) != 0 || !S_ISLNK(st.st_mode))
        return path;
    char *real = realpath(path.c_str(), nullptr);
    std::string target = real ? real : path;
    std::free(real);
    return target;
}

}  // namespace

output_file::~output_file()
{
    if (out_)
        finish(false, 0);
}

bool output_file::open(const std::string &path, std::string *err)
{
    if (path.empty()) {
        terminal_ = isatty(1) == 1;
        out_ = qn_tools::take_standard_output();
        if (!out_) {
            *err = std::string("cannot open standard output: ") + std::strerror(errno);
            return false;
        }
        return true;
    }
    name_ = path;
    path_ = target_of(path);
    struct stat st {};
    const bool exists = stat(path_.c_str(), &st) == 0;
    if (exists && S_ISDIR(st.st_mode)) {
        *err = "cannot open " + path + ": " + std::strerror(EISDIR);
        return false;
    }
    if (exists && !S_ISREG(st.st_mode)) {
        out_ = std::fopen(path_.c_str(), "w");
        if (!out_)
            *err = "cannot open " + path + ": " + std::strerror(errno);
        return out_ != nullptr;
    }
    const size_t slash = path_.rfind('/');
    const std::string dir = slash == std::string::npos ? "" : path_.substr(0, slash + 1);
    const std::string base = slash == std::string::npos ? path_ : path_.substr(slash + 1);
    if (base.empty()) {
        *err = "cannot open " + path + ": " + std::strerror(EISDIR);
        return false;
    }
    std::string temp = dir + "." + base + ".XXXXXX";
    if (temp.size() >= sizeof g_temp) {
        *err = "cannot open " + path + ": " + std::strerror(ENAMETOOLONG);
        return false;
    }
    int fd = -1;
    {
        signals_held held;  // the name is known to the handler before a signal can come
        fd = mkostemp(temp.data(), O_CLOEXEC);
        if (fd >= 0) {
            temp_ = temp;
            watch_temp(temp_);
        }
    }
    if (fd < 0) {
        *err = "cannot open " + path + ": " + std::strerror(errno);
        return false;
    }
    const mode_t mask = umask(0);
    umask(mask);
    fchmod(fd, 0666 & ~mask);
    out_ = fdopen(fd, "w");
    if (!out_) {
        *err = "cannot open " + path + ": " + std::strerror(errno);
        close(fd);
        discard();
        return false;
    }
    return true;
}

void output_file::discard()
{
    if (temp_.empty())
        return;
    unlink(temp_.c_str());
    forget_temp();
    temp_.clear();
}

int output_file::finish(bool keep, int status)
{
    const bool failed = std::fflush(out_) != 0 || std::ferror(out_);
    const int err = errno;
    const bool closed = std::fclose(out_) == 0;
    const int close_err = errno;
    out_ = nullptr;
    const char *name = name_.empty() ? "the output" : name_.c_str();
    if (failed || !closed) {
        std::fprintf(stderr, "%s: cannot write %s: %s\n", kTool, name,
                     std::strerror(failed ? err : close_err));
        discard();
        return qn_tools::kExitWrite;
    }
    if (temp_.empty())
        return status;
    if (!keep) {
        discard();
        return status;
    }
    {
        signals_held held;
        if (rename(temp_.c_str(), path_.c_str()) != 0) {
            const int e = errno;
            std::fprintf(stderr, "%s: cannot replace %s: %s\n", kTool, name, std::strerror(e));
            unlink(temp_.c_str());
            status = qn_tools::kExitWrite;
        }
        g_temp[0] = '\0';
    }
    temp_.clear();
    return status;
}

}  // namespace invoke
