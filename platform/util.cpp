// Utilities: monotonic clock, platform text, per-thread socket error and
// IPv4 host lookup.
#include <arpa/inet.h>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <netdb.h>
#include <sys/socket.h>
#include <sys/utsname.h>

#include "platform/support.h"

namespace {

thread_local int t_socket_error = 0;

struct platform_text {
    char text[3 * sizeof(utsname{}.sysname) + 3];
    platform_text()
    {
        utsname u;
        if (uname(&u) == 0)
            std::snprintf(text, sizeof text, "%s %s %s", u.sysname, u.release, u.machine);
        else
            std::snprintf(text, sizeof text, "unknown");
    }
};

}  // namespace

extern "C" {

int64_t util_microseconds(void)
{
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<int64_t>(ts.tv_sec) * 1000000 + ts.tv_nsec / 1000;
}

const char *util_platform_info(void)
{
    static const platform_text info;  // built once, thread-safe
    return info.text;
}

int util_socket_error(void) { return t_socket_error; }

void util_set_socket_error(int err) { t_socket_error = err; }

// On failure the socket error of this thread tells why: EINVAL, ENOMEM, the
// system's errno, or EHOSTUNREACH when the name has no IPv4 address.
int util_gethostbyname(const char *host, struct in_addr *out)
{
    if (!host || !*host || !out) {
        util_set_socket_error(EINVAL);
        return -1;
    }
    if (inet_pton(AF_INET, host, out) == 1)
        return 0;
    addrinfo hints{};
    hints.ai_family = AF_INET;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo *res = nullptr;
    int rc = getaddrinfo(host, nullptr, &hints, &res);
    if (rc != 0 || !res) {
        util_set_socket_error(rc == EAI_SYSTEM ? errno : rc == EAI_MEMORY ? ENOMEM : EHOSTUNREACH);
        if (res)
            freeaddrinfo(res);
        return -1;
    }
    *out = reinterpret_cast<const sockaddr_in *>(res->ai_addr)->sin_addr;
    freeaddrinfo(res);
    return 0;
}

// Paths need no set-up on POSIX hosts.
void util_path_init(int) {}

}  // extern "C"
