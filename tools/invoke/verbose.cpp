// The -v trace: the library's trace of HTTP and session-protocol heads
// (http_set_snoop), which goes to the standard output stream, is taken by a
// stream of the tool's own and turned into "> " and "< " lines on standard
// error.
#include "verbose.h"

#include <strings.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>

#include "session.h"

namespace invoke {
namespace {

// Sorts the trace into lines. The request goes out as written, its lines
// ending in CR LF, then its body of Content-Length bytes (shown by the
// document trace, so dropped here); the reply's header lines come as
// "Name: value" with a bare line feed.
class trace_lines {
public:
    void feed(const char *data, size_t n)
    {
        for (size_t i = 0; i < n;) {
            if (body_left_ > 0) {
                const size_t take = std::min(body_left_, n - i);
                body_left_ -= take;
                i += take;
                continue;
            }
            const char c = data[i++];
            if (c != '\n') {
                line_.push_back(c);
                continue;
            }
            if (!line_.empty() && line_.back() == '\r') {
                line_.pop_back();
                request_line();
            } else {
                std::fprintf(stderr, "< %s\n", line_.c_str());
            }
            line_.clear();
        }
    }
    void finish()
    {
        if (!line_.empty())
            std::fprintf(stderr, "< %s\n", line_.c_str());
        line_.clear();
    }

private:
    static bool starts_nocase(std::string_view s, std::string_view head)
    {
        return s.size() >= head.size() && strncasecmp(s.data(), head.data(), head.size()) == 0;
    }

    void request_line()
    {
        if (line_.empty()) {
            std::fputs("> \n", stderr);
            body_left_ = length_;
            length_ = 0;
            return;
        }
        for (const char *name : {"Authorization:", "Proxy-Authorization:"})
            if (starts_nocase(line_, name)) {
                std::fprintf(stderr, "> %s Basic *****\n", name);
                return;
            }
        if (starts_nocase(line_, "Content-Length:"))
            length_ = std::strtoul(line_.c_str() + 15, nullptr, 10);
        std::fprintf(stderr, "> %s\n", line_.c_str());
    }

    std::string line_;
    size_t length_ = 0;     // of the request being traced
    size_t body_left_ = 0;  // bytes of its body still to come
};

ssize_t write_trace(void *cookie, const char *data, size_t n)
{
    static_cast<trace_lines *>(cookie)->feed(data, n);
    return static_cast<ssize_t>(n);
}

int close_trace(void *cookie)
{
    auto *lines = static_cast<trace_lines *>(cookie);
    lines->finish();
    delete lines;
    return 0;
}

// The library's own messages go straight to standard error, as they would
// without the trace, not into the trace's stream.
void message_to_stderr(void *, const char *message) { std::fprintf(stderr, "%s\n", message); }

}  // namespace

verbose_trace::verbose_trace(const options &opt, const std::string &user)
{
    std::fprintf(stderr, "* %s on %s over %s%s%s\n", opt.api.empty() ? "request" : opt.api.c_str(),
                 endpoint(opt).c_str(), transport_name(opt.transport), user.empty() ? "" : " as ",
                 user.c_str());
    tracing_ = true;
    cookie_io_functions_t io{};
    io.write = write_trace;
    io.close = close_trace;
    auto *lines = new trace_lines;
    FILE *trace = fopencookie(lines, "w", io);
    if (!trace) {
        delete lines;
        tracing_ = false;
        return;
    }
    setvbuf(trace, nullptr, _IONBF, 0);
    std::fflush(stdout);
    qn_set_message_handler(message_to_stderr, nullptr);
    saved_stdout_ = stdout;
    stdout = trace;
    saved_snoop_ = http_set_snoop(1);
}

verbose_trace::~verbose_trace()
{
    if (!tracing_)
        return;
    http_set_snoop(saved_snoop_);
    FILE *trace = stdout;
    stdout = saved_stdout_;
    std::fclose(trace);
    qn_set_message_handler(nullptr, nullptr);
}

}  // namespace invoke
