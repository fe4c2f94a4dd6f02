// Logging: one line per message, written with a single call to standard
// error, or to the system log when switched over.
#include <atomic>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <syslog.h>
#include <unistd.h>

#include "platform/support.h"

namespace {

std::atomic<bool> g_use_syslog{false};

// Keeps a message on one line: a trailing line end is dropped, interior line
// ends and other control characters (peer text often ends up here) become '?'.
void flatten(char *msg) {
    size_t n = std::strlen(msg);
    while (n && (msg[n - 1] == '\n' || msg[n - 1] == '\r'))
        msg[--n] = '\0';
    for (size_t i = 0; i < n; ++i) {
        unsigned char c = static_cast<unsigned char>(msg[i]);
        if ((c < 0x20 && c != '\t') || c == 0x7f)
            msg[i] = '?';
    }
}

void emit(int priority, char *msg) {
    flatten(msg);
    if (g_use_syslog.load(std::memory_order_relaxed)) {
        syslog(priority, "%s", msg);
        return;
    }
    size_t n = std::strlen(msg);
    msg[n] = '\n';  // the caller leaves room for it
    const char *p = msg;
    size_t left = n + 1;
    while (left) {
        ssize_t w = ::write(STDERR_FILENO, p, left);
        if (w <= 0)
            break;
        p += w;
        left -= static_cast<size_t>(w);
    }
}

void vlog(int priority, const char *fmt, va_list ap) {
    if (!fmt)
        return;
    char stack[1024];
    va_list copy;
    va_copy(copy, ap);
    int n = std::vsnprintf(stack, sizeof stack - 1, fmt, copy);
    va_end(copy);
    if (n < 0)
        return;
    if (static_cast<size_t>(n) < sizeof stack - 1) {
        emit(priority, stack);
        return;
    }
    // Long lines use the C runtime so that logging never trips the pool's
    // failure seam; without memory the line is written cut short.
    char *heap = static_cast<char *>(std::malloc(static_cast<size_t>(n) + 2));
    if (!heap) {
        emit(priority, stack);
        return;
    }
    va_copy(copy, ap);
    std::vsnprintf(heap, static_cast<size_t>(n) + 1, fmt, copy);
    va_end(copy);
    emit(priority, heap);
    std::free(heap);
}

}  // namespace

extern "C" {

void log_message(int priority, const char *fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    vlog(priority, fmt, ap);
    va_end(ap);
}

void log_syslog(int priority, const char *fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    vlog(priority, fmt, ap);
    va_end(ap);
}

void log_no_memory(const char *what) {
    log_message(LOG_PRIO_ERR, "out of memory: %s", what ? what : "(unknown)");
}

void log_set_syslog(int on) { g_use_syslog.store(on != 0, std::memory_order_relaxed); }

}  // extern "C"
