// The server section's memory part: quilan-serve's resident size before,
// at the peak of and after one volume-list of (up to) 1,000,000 volumes.
#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "bench_server.h"
#include "child_process.h"
#include "harness.h"
#include "loopback.h"
#include "peak_rss.h"
#include "quilan/results.h"
#include "support/child.h"

namespace bench {
namespace {

constexpr long kListItems = 1000000;
constexpr int kBatch = 1000;  // volume-create calls per request document
constexpr int kFillThreads = 4;
constexpr int kErrNoRoom = 13048;  // the model refuses another volume
constexpr double kListTimeoutS = 120;

// The usage text of this quilan-serve (its --help), to see which options
// it has.
std::string serve_usage(const server_env &env)
{
    const std::string out = env.dir + "/serve-help.txt";
    const int fd = open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0)
        return "";
    child_process p;
    const bool started = p.start({env.serve, "--help"}, fd, fd);
    close(fd);
    if (!started)
        return "";
    p.wait(5);
    std::ifstream in(out);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

// Creates volumes v0000000, v0000001, ... until `n` exist or the model
// refuses more, kBatch calls per request document on kFillThreads kept
// connections. The number created; `why` tells a failure other than a
// full model. (A way of the server to fill its model at start-up would
// take this function's place.)
long populate(const server_env &env, int port, long n, bool *full, std::string *why)
{
    std::atomic<long> next_batch{0}, created{0};
    std::atomic<bool> stop{false}, model_full{false};
    std::string failure;
    std::vector<std::thread> threads;
    for (int t = 0; t < kFillThreads; ++t) {
        threads.emplace_back([&] {
            qn_server_t *s = open_client(env, port, true, 30);
            for (;;) {
                const long b = next_batch.fetch_add(1);
                const long first = b * kBatch;
                if (stop || first >= n)
                    break;
                qn_elem_t *doc = qn_elem_new("quilan");
                for (long i = first; i < std::min(n, first + kBatch); ++i) {
                    char name[32];
                    std::snprintf(name, sizeof name, "v%07ld", i);
                    qn_elem_t *c = qn_child_add(doc, qn_elem_new("volume-create"));
                    qn_child_add_string(c, "volume", name);
                    qn_child_add_string(c, "size", "1073741824");
                }
                qn_elem_t *reply = qn_server_invoke_elem(s, doc);
                long ok = 0;
                // A failure of the whole call comes back as one result.
                const char *reply_name = reply ? qn_elem_get_name(reply) : nullptr;
                if (!reply_name || std::strcmp(reply_name, "results") == 0) {
                    if (!stop.exchange(true)) {
                        const char *reason = reply ? qn_attr_get(reply, "reason") : nullptr;
                        failure = reason ? reason : "no reply";
                    }
                    qn_elem_free(reply);
                    qn_elem_free(doc);
                    break;
                }
                qn_elem_iter_t it = qn_child_iterator(reply);
                for (qn_elem_t *r; (r = qn_iterator_next(&it));) {
                    if (passed(r)) {
                        ++ok;
                        continue;
                    }
                    const char *no = qn_attr_get(r, "errno");
                    if (no && std::atoi(no) == kErrNoRoom) {
                        model_full = true;
                    } else if (!stop.exchange(true)) {
                        const char *reason = qn_attr_get(r, "reason");
                        failure = reason ? reason : "a call failed";
                    }
                    stop = true;
                }
                created += ok;
                qn_elem_free(reply);
                qn_elem_free(doc);
            }
            qn_server_close(s);
        });
    }
    for (auto &th : threads)
        th.join();
    *full = model_full;
    if (!model_full)
        *why = failure;
    return created;
}

struct drained {
    int status = -1;
    long body = 0;
    std::string tail;  // the body's last bytes
};

// Sends `request` on a new connection and reads the reply, keeping only
// its status, size and last bytes.
drained drain_reply(int port, const std::string &request)
{
    drained d;
    const int fd = connect_loopback(port);
    if (fd < 0 || !write_all(fd, request.data(), request.size())) {
        if (fd >= 0)
            close(fd);
        return d;
    }
    std::string head;
    long length = -1, got = 0;
    std::vector<char> buf(1 << 16);
    const double end = now() + kListTimeoutS;
    while (now() < end) {
        pollfd p{fd, POLLIN, 0};
        if (poll(&p, 1, 1000) <= 0)
            continue;
        const ssize_t n = read(fd, buf.data(), buf.size());
        if (n <= 0)
            break;
        const char *data = buf.data();
        size_t len = static_cast<size_t>(n);
        if (length < 0) {
            head.append(data, len);
            const size_t head_end = head.find("\r\n\r\n");
            if (head_end == std::string::npos)
                continue;
            const char *cl = strcasestr(head.c_str(), "\r\nContent-Length:");
            length = cl && cl < head.c_str() + head_end ? std::atol(cl + 17) : 0;
            d.status = std::atoi(head.c_str() + head.find(' ') + 1);
            const std::string rest = head.substr(head_end + 4);
            got = static_cast<long>(rest.size());
            d.tail = rest;
        } else {
            got += n;
            d.tail.append(data, len);
        }
        if (d.tail.size() > 4096)
            d.tail.erase(0, d.tail.size() - 512);
        if (got >= length)
            break;
    }
    close(fd);
    d.body = got;
    if (d.tail.size() > 512)
        d.tail.erase(0, d.tail.size() - 512);
    return d;
}

double mib(long kib) { return static_cast<double>(kib) / 1024.0; }

}  // namespace

void run_server_rss(server_env &env)
{
    section("server: quilan-serve's resident memory around one volume-list");
    // A server that takes --max-volumes holds the whole list; otherwise the
    // list has as many volumes as the model takes. They are made through
    // the API (about 1.5 s for a million), the same way for every server.
    const bool max_volumes = serve_usage(env).find("--max-volumes") != std::string::npos;
    std::vector<std::string> options;
    if (max_volumes)
        options = {"--max-volumes", std::to_string(kListItems)};
    serve_process server;
    if (!start_default_serve(env, server, options)) {
        note("quilan-serve did not start; part skipped");
        return;
    }
    const pid_t pid = server.pid();
    usleep(200000);
    const long at_start = qn_test::status_kb("VmRSS", pid);
    bool full = false;
    std::string why;
    const double f0 = now();
    const long volumes = populate(env, server.http_port(), kListItems, &full, &why);
    if (!why.empty() || (volumes == 0 && !full)) {
        note("creating volumes failed: " + why + "; part skipped");
        return;
    }
    char line[256];
    std::snprintf(line, sizeof line,
                  "%ld volumes created through the API in %.1f s (%d volume-create calls per "
                  "request document)%s",
                  volumes, now() - f0, kBatch,
                  max_volumes ? ", server run with --max-volumes" : "");
    note(line);
    if (volumes < kListItems)
        note(std::string(max_volumes ? "with --max-volumes, "
                                     : "this quilan-serve has no "
                                       "--max-volumes: ") +
             "the storage model took " + std::to_string(volumes) + " volumes" +
             (full ? " (its limit)" : "") + ", so the list has " + std::to_string(volumes) +
             " items, not " + std::to_string(kListItems));

    qn_elem_t *list = qn_elem_new("volume-list");
    const std::string request = capture_request(env, list);
    qn_elem_free(list);
    usleep(500000);
    const long before = qn_test::status_kb("VmRSS", pid);
    const bool peak_reset = reset_peak_rss(pid);
    const double l0 = now();
    const drained reply = drain_reply(server.http_port(), request);
    const double list_s = now() - l0;
    // The worker frees the reply's tree and text after sending it.
    usleep(500000);
    const long peak = qn_test::status_kb("VmHWM", pid);
    const long after = qn_test::status_kb("VmRSS", pid);

    const size_t rec = reply.tail.rfind("<records>");
    const long records = rec == std::string::npos ? -1 : std::atol(reply.tail.c_str() + rec + 9);
    std::snprintf(line, sizeof line,
                  "volume-list: status %d, body %.1f MB, %ld records, read in %.2f s", reply.status,
                  static_cast<double>(reply.body) / 1e6, records, list_s);
    note(line);
    row("RSS at start-up, no volumes", mib(at_start), "MiB");
    row("RSS before the list, " + std::to_string(volumes) + " volumes", mib(before), "MiB");
    if (peak_reset)
        row("peak RSS during the list (VmHWM)", mib(peak), "MiB");
    else
        row("peak RSS since start-up (VmHWM; cannot reset it)", mib(peak), "MiB");
    row("RSS after the list, idle", mib(after), "MiB");
    const double ratio = before > 0 ? static_cast<double>(after) / static_cast<double>(before) : 0;
    std::snprintf(line, sizeof line, "after / before %.2f (target <= 2.00: %s)", ratio,
                  ratio > 0 && ratio <= 2.0 ? "met" : "MISSED");
    note(line);
}

}  // namespace bench
