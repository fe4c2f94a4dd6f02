// Logging and messages: one line per message, handed to the program's
// message handler when it set one, else written with a single call to
// standard error (or the system log when switched over); the messages of
// print_message keep their own stream.
#include <atomic>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <syslog.h>
#include <unistd.h>

#include "platform/message.h"
#include "platform/support.h"
#include "quilan/messages.h"

namespace {

std::atomic<bool> g_use_syslog{false};

// The handler and its data change together: a writer makes the sequence
// odd, stores both, and makes it even again; a reader retries until it saw
// the same even sequence before and after reading both. Every access is
// sequentially consistent, which makes that enough (and keeps the thread
// sanitizer, which has no fences, able to follow it).
std::atomic<unsigned> g_handler_seq{0};
std::atomic<qn_message_handler_t> g_handler{nullptr};
std::atomic<void *> g_handler_data{nullptr};

// Set while this thread runs the handler: a message the handler itself
// causes goes to the default stream instead of into the handler again.
thread_local bool t_in_handler = false;

bool load_handler(qn_message_handler_t *fn, void **data)
{
    for (;;) {
        unsigned before = g_handler_seq.load();
        if (before & 1u)
            continue;
        *fn = g_handler.load();
        *data = g_handler_data.load();
        if (g_handler_seq.load() == before)
            return *fn != nullptr;
    }
}

// The one place that calls the program's handler: true when it took the
// line (one message, no line end).
bool deliver(const char *line)
{
    if (t_in_handler)
        return false;
    qn_message_handler_t fn;
    void *data;
    if (!load_handler(&fn, &data))
        return false;
    int saved = errno;
    t_in_handler = true;
    fn(data, line);
    t_in_handler = false;
    errno = saved;
    return true;
}

// Keeps a message on one line: a trailing line end is dropped, interior line
// ends and other control characters (peer text often ends up here) become '?'.
void flatten(char *msg)
{
    size_t n = std::strlen(msg);
    while (n && (msg[n - 1] == '\n' || msg[n - 1] == '\r'))
        msg[--n] = '\0';
    for (size_t i = 0; i < n; ++i) {
        unsigned char c = static_cast<unsigned char>(msg[i]);
        if ((c < 0x20 && c != '\t') || c == 0x7f)
            msg[i] = '?';
    }
}

void emit(int priority, char *msg)
{
    flatten(msg);
    if (deliver(msg))
        return;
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

// Formats into a stack buffer with one spare byte, or into a C runtime
// block for long texts (never the pool, whose failure seam must not cut a
// message short), and hands the text to out. Without memory the text is
// cut short.
template <class Out> void format_then(const char *fmt, va_list ap, Out out)
{
    char stack[1024];
    va_list copy;
    va_copy(copy, ap);
    int n = std::vsnprintf(stack, sizeof stack - 1, fmt, copy);
    va_end(copy);
    if (n < 0)
        return;
    if (static_cast<size_t>(n) < sizeof stack - 1) {
        out(stack);
        return;
    }
    char *heap = static_cast<char *>(std::malloc(static_cast<size_t>(n) + 2));
    if (!heap) {
        out(stack);
        return;
    }
    va_copy(copy, ap);
    std::vsnprintf(heap, static_cast<size_t>(n) + 1, fmt, copy);
    va_end(copy);
    out(heap);
    std::free(heap);
}

void vlog(int priority, const char *fmt, va_list ap)
{
    if (!fmt)
        return;
    format_then(fmt, ap, [priority](char *text) { emit(priority, text); });
}

// The handler's form of a message: the text up to its final line end.
bool deliver_without_line_end(const char *text)
{
    size_t n = std::strlen(text);
    size_t len = n;
    while (len && (text[len - 1] == '\n' || text[len - 1] == '\r'))
        --len;
    if (len == n)
        return deliver(text);
    char stack[512];
    char *line = len < sizeof stack ? stack : static_cast<char *>(std::malloc(len + 1));
    if (!line) {  // without memory the handler gets the message cut short
        line = stack;
        len = sizeof stack - 1;
    }
    std::memcpy(line, text, len);
    line[len] = '\0';
    bool taken = deliver(line);
    if (line != stack)
        std::free(line);
    return taken;
}

}  // namespace

namespace quilan::detail {

void print_message(std::FILE *fallback, const char *text)
{
    int saved = errno;
    if (text && !deliver_without_line_end(text))
        std::fputs(text, fallback);
    errno = saved;
}

void print_messagef(std::FILE *fallback, const char *fmt, ...)
{
    int saved = errno;
    va_list ap;
    va_start(ap, fmt);
    format_then(fmt, ap, [fallback](char *text) { print_message(fallback, text); });
    va_end(ap);
    errno = saved;
}

}  // namespace quilan::detail

extern "C" {

void qn_set_message_handler(qn_message_handler_t fn, void *data)
{
    unsigned seq = g_handler_seq.load();
    // Writers take turns: each moves the sequence from even to odd first.
    while ((seq & 1u) || !g_handler_seq.compare_exchange_weak(seq, seq + 1))
        seq = g_handler_seq.load();
    g_handler.store(fn);
    g_handler_data.store(data);
    g_handler_seq.store(seq + 2);
}

void log_message(int priority, const char *fmt, ...)
{
    va_list ap;
    va_start(ap, fmt);
    vlog(priority, fmt, ap);
    va_end(ap);
}

void log_syslog(int priority, const char *fmt, ...)
{
    va_list ap;
    va_start(ap, fmt);
    vlog(priority, fmt, ap);
    va_end(ap);
}

void log_no_memory(const char *what)
{
    log_message(LOG_PRIO_ERR, "out of memory: %s", what ? what : "(unknown)");
}

void log_set_syslog(int on) { g_use_syslog.store(on != 0, std::memory_order_relaxed); }

}  // extern "C"
