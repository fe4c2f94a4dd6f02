// wrk as the load generator of the server section.
#include "wrk_runner.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>

#include "child_process.h"

namespace bench {
namespace {

// A Lua string literal of any bytes.
std::string lua_quote(const std::string &s)
{
    std::string out = "\"";
    // Taking each byte as unsigned keeps values from 0x80 up in the range 128 to 255; as negative
    // chars they would print below as huge numbers.
    for (const unsigned char c : s) {
        if (c == '"' || c == '\\') {
            out += '\\';
            out += static_cast<char>(c);
        } else if (c < 0x20 || c >= 0x7f) {
            // Lua reads up to three decimal digits after a backslash, so padding to three keeps a
            // digit that follows apart: a newline before '1' becomes \0101, read as byte 10 and
            // then '1'.
            char esc[8];
            std::snprintf(esc, sizeof esc, "\\%03u", c);
            out += esc;
        } else {
            out += static_cast<char>(c);
        }
    }
    return out + "\"";
}

// Matches a header name in any letter case, with the colon directly after it, so "Hostname: a"
// does not pass for "Host". The size test comes first because line[n] is read last.
bool iequals_prefix(const std::string &line, const char *name)
{
    const size_t n = std::strlen(name);
    return line.size() > n && strncasecmp(line.c_str(), name, n) == 0 && line[n] == ':';
}

// The figures come back in one line written by the script's done(), so that
// no human-readable output has to be parsed.
constexpr const char kDone[] = R"(
done = function(summary, latency, requests)
  local e = summary.errors
  io.write(string.format(
    "qn-wrk requests=%d duration_us=%d p50_us=%d p99_us=%d max_us=%d connect=%d read=%d write=%d status=%d timeout=%d\n",
    summary.requests, summary.duration, latency:percentile(50), latency:percentile(99),
    latency.max, e.connect, e.read, e.write, e.status, e.timeout))
end
)";

// Searches for the name with a space before it and '=' after it, so a name cannot match inside a
// longer one. atol stops at the next space; a missing field gives -1, which run() turns into a
// failed result when it is the request count or the duration.
long field(const char *line, const char *name)
{
    const std::string key = std::string(" ") + name + "=";
    const char *at = std::strstr(line, key.c_str());
    return at ? std::atol(at + key.size()) : -1;
}

}  // namespace

std::string find_wrk()
{
    for (const char *p : {"/usr/bin/wrk", "/usr/local/bin/wrk"})
        if (access(p, X_OK) == 0)
            return p;
    return "";
}

// Bytes past the declared body are ignored, and without a Content-Length the body is empty. On
// false, *out may already be partly filled.
bool split_request(const std::string &bytes, http_request *out)
{
    const size_t head_end = bytes.find("\r\n\r\n");
    if (head_end == std::string::npos)
        return false;
    // The two extra bytes keep the CRLF of the last head line, so every line ends alike and the
    // blank line stays out.
    std::istringstream head(bytes.substr(0, head_end + 2));
    std::string line;
    if (!std::getline(head, line))
        return false;
    std::istringstream first(line);
    first >> out->method >> out->path;
    if (out->method.empty() || out->path.empty())
        return false;
    long length = 0;
    out->headers.clear();
    while (std::getline(head, line)) {
        if (!line.empty() && line.back() == '\r')
            line.pop_back();
        if (line.empty())
            continue;
        if (iequals_prefix(line, "Content-Length")) {
            // 15 skips the 14 letters of "Content-Length" and its colon; atol passes over the
            // space that follows.
            length = std::atol(line.c_str() + 15);
            continue;
        }
        if (iequals_prefix(line, "Host"))
            continue;
        out->headers += line + "\r\n";
    }
    // With head_end at 100 and a length of 20, the body starts at 104 and at least 124 bytes are
    // needed; fewer mean the capture was cut short.
    if (bytes.size() < head_end + 4 + static_cast<size_t>(length))
        return false;
    out->body = bytes.substr(head_end + 4, static_cast<size_t>(length));
    return true;
}

// Must come before run(), which takes the binary, directory, script and URL path from the members
// set here. A script that cannot be opened leaves the stream failed, so the writes do nothing and
// the result is false.
bool wrk_runner::prepare(const std::string &binary, const std::string &dir,
                         const http_request &request)
{
    binary_ = binary;
    dir_ = dir;
    path_ = request.path;
    script_ = dir + "/request.lua";
    std::ofstream out(script_);
    out << "wrk.method = " << lua_quote(request.method) << "\n";
    out << "wrk.body = " << lua_quote(request.body) << "\n";
    std::istringstream lines(request.headers);
    std::string line;
    while (std::getline(lines, line)) {
        if (!line.empty() && line.back() == '\r')
            line.pop_back();
        const size_t colon = line.find(':');
        if (colon == std::string::npos)
            continue;
        size_t v = colon + 1;
        while (v < line.size() && line[v] == ' ')
            ++v;
        // This is a Lua table assignment, so a header name given twice in the same spelling keeps
        // its last value.
        out << "wrk.headers[" << lua_quote(line.substr(0, colon))
            << "] = " << lua_quote(line.substr(v)) << "\n";
    }
    out << kDone;
    return static_cast<bool>(out);
}

wrk_result wrk_runner::run(int port, int connections, int threads, int seconds, int timeout_s) const
{
    wrk_result r;
    if (threads > connections)
        threads = connections;
    if (threads < 1)
        threads = 1;
    const std::string out_path = dir_ + "/wrk.out";
    const int fd = open(out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0) {
        r.why = "cannot write " + out_path;
        return r;
    }
    child_process wrk;
    const std::string url = "http://127.0.0.1:" + std::to_string(port) + path_;
    const bool started =
        wrk.start({binary_, "-t", std::to_string(threads), "-c", std::to_string(connections), "-d",
                   std::to_string(seconds) + "s", "--timeout", std::to_string(timeout_s) + "s",
                   "-s", script_, url},
                  fd, fd, {}, true);
    close(fd);
    if (!started) {
        r.why = "cannot run " + binary_;
        return r;
    }
    // wrk stops by itself after `seconds`; a hung one is killed.
    wrk.wait(seconds + 20.0);
    std::ifstream in(out_path);
    std::string line, last;
    while (std::getline(in, line)) {
        if (line.compare(0, 7, "qn-wrk ") == 0) {
            const char *l = line.c_str();
            r.requests = field(l, "requests");
            r.seconds = static_cast<double>(field(l, "duration_us")) * 1e-6;
            r.p50_ms = static_cast<double>(field(l, "p50_us")) * 1e-3;
            r.p99_ms = static_cast<double>(field(l, "p99_us")) * 1e-3;
            r.max_ms = static_cast<double>(field(l, "max_us")) * 1e-3;
            r.connect_errors = field(l, "connect");
            r.read_errors = field(l, "read");
            r.write_errors = field(l, "write");
            r.bad_status = field(l, "status");
            r.timeouts = field(l, "timeout");
            r.rps = r.seconds > 0 ? static_cast<double>(r.requests) / r.seconds : 0;
            r.ok = r.requests >= 0 && r.seconds > 0;
        } else if (!line.empty()) {
            last = line;
        }
    }
    if (!r.ok)
        r.why = "wrk gave no figures" + (last.empty() ? std::string() : ": " + last);
    return r;
}

}  // namespace bench
