#include "password.h"

#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <termios.h>
#include <unistd.h>

namespace tools {

std::string read_password(const char *env, const char *prompt)
{
    if (const char *v = env ? std::getenv(env) : nullptr)
        return v;
    int fd = open("/dev/tty", O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (fd < 0)
        return "";
    termios old{};
    bool restore = tcgetattr(fd, &old) == 0;
    if (restore) {
        termios quiet = old;
        quiet.c_lflag &= ~static_cast<tcflag_t>(ECHO);
        tcsetattr(fd, TCSAFLUSH, &quiet);
    }
    (void)!write(fd, prompt, std::char_traits<char>::length(prompt));
    std::string pw;
    char c;
    while (read(fd, &c, 1) == 1 && c != '\n' && c != '\r')
        pw.push_back(c);
    (void)!write(fd, "\n", 1);
    if (restore)
        tcsetattr(fd, TCSAFLUSH, &old);
    close(fd);
    return pw;
}

} // namespace tools
