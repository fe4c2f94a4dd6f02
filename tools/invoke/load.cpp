// Load mode of quilan-invoke: the same call repeated on several threads,
// one handle per thread, for a number of calls or a time, with throughput
// and latency percentiles.
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "quilan/quilan.hpp"
#include "session.h"

namespace invoke {
namespace {

using clock_type = std::chrono::steady_clock;

struct worker {
    std::vector<double> latencies_us;
    long failed = 0;
    qn_tools::exit_status status = qn_tools::kExitOk;  // class of the first failure
    std::string error;
};

struct shared {
    std::atomic<long> left;      // calls not yet claimed
    clock_type::time_point end;  // with --duration: no call starts after it
    bool timed;
    // Only the progress line reads these; the final report adds up the Worker records.
    std::atomic<long> done{0}, failed{0};
};

void run_worker(const options &opt, const credentials &cred, const qn_elem_t *request, shared *sh,
                worker *w)
{
    qn_server_t *s = open_handle(opt, cred, &w->error);
    if (!s) {
        w->status = qn_tools::kExitFailed;
        return;
    }
    // Each thread works on its own copy: a handle adds its attributes to the
    // request's root.
    std::string text = quilan::ElemRef(const_cast<qn_elem_t *>(request)).xml(-1);
    quilan::Elem req(qn_vorn_get_elem_from_raw_xmlinput(text.c_str()));
    while (req && sh->left.fetch_sub(1) > 0 && (!sh->timed || clock_type::now() < sh->end)) {
        auto t0 = clock_type::now();
        quilan::Elem r(qn_server_invoke_elem(s, req.get()));
        auto t1 = clock_type::now();
        w->latencies_us.push_back(std::chrono::duration<double, std::micro>(t1 - t0).count());
        sh->done.fetch_add(1, std::memory_order_relaxed);
        if (!r || (r.name() == "results" && !r.passed())) {
            sh->failed.fetch_add(1, std::memory_order_relaxed);
            if (w->failed++ == 0) {
                w->status =
                    r ? qn_tools::exit_for_kind(qn_server_get_last_kind(s)) : qn_tools::kExitFailed;
                if (r)
                    w->error = endpoint(opt) + ": errno " + std::to_string(r.error_number()) +
                               ": " + r.reason();
            }
        }
    }
    qn_server_close(s);
}

// Rounds to the nearest rank in a vector that must already be sorted in ascending order. With 100
// values and p 0.99 the index is 0.99 * 99 + 0.5 = 98.51, cut to 98: the 99th value.
double percentile(const std::vector<double> &sorted, double p)
{
    if (sorted.empty())
        return 0;
    size_t i = static_cast<size_t>(p * static_cast<double>(sorted.size() - 1) + 0.5);
    return sorted[std::min(i, sorted.size() - 1)];
}

// A line on the terminal every half second while the calls run.
class progress_line {
public:
    explicit progress_line(const shared &sh) : sh_(sh), on_(isatty(2) == 1)
    {
        if (on_)
            thread_ = std::thread([this] { loop(); });
    }
    ~progress_line() { stop(); }
    void stop()
    {
        if (!thread_.joinable())
            return;
        {
            std::lock_guard<std::mutex> lock(m_);
            stop_ = true;
        }
        cv_.notify_one();
        thread_.join();
        std::fputs("\r\033[K", stderr);
    }

private:
    void loop()
    {
        const auto t0 = clock_type::now();
        std::unique_lock<std::mutex> lock(m_);
        while (!cv_.wait_for(lock, std::chrono::milliseconds(500), [this] { return stop_; })) {
            const double secs = std::chrono::duration<double>(clock_type::now() - t0).count();
            const long done = sh_.done.load();
            std::fprintf(stderr, "\r%ld calls  %ld failed  %.1f s  %.0f calls/s\033[K", done,
                         sh_.failed.load(), secs,
                         secs > 0 ? static_cast<double>(done) / secs : 0.0);
        }
    }

    const shared &sh_;
    bool on_;
    std::mutex m_;
    std::condition_variable cv_;
    bool stop_ = false;
    std::thread thread_;
};

}  // namespace

int run_load(const options &opt, const credentials &cred, const qn_elem_t *request, FILE *out)
{
    shared sh;
    // --duration alone runs until the time is up; --repeat bounds it too.
    const bool repeat_given = opt.repeat > 1 || opt.duration_s == 0;
    sh.left = repeat_given ? opt.repeat : 1L << 62;
    sh.timed = opt.duration_s > 0;
    std::vector<worker> workers(static_cast<size_t>(opt.concurrency));
    std::vector<std::thread> threads;
    auto t0 = clock_type::now();
    sh.end = t0 + std::chrono::duration_cast<clock_type::duration>(
                      std::chrono::duration<double>(opt.duration_s));
    {
        progress_line progress(sh);
        for (worker &w : workers)
            threads.emplace_back(run_worker, std::cref(opt), std::cref(cred), request, &sh, &w);
        for (std::thread &t : threads)
            t.join();
    }
    double secs = std::chrono::duration<double>(clock_type::now() - t0).count();

    std::vector<double> all;
    long failed = 0;
    qn_tools::exit_status status = qn_tools::kExitOk;
    std::string first_error;
    for (worker &w : workers) {
        all.insert(all.end(), w.latencies_us.begin(), w.latencies_us.end());
        failed += w.failed;
        status = qn_tools::combine(status, w.status);
        if (first_error.empty())
            first_error = w.error;
    }
    std::sort(all.begin(), all.end());
    const double rate = secs > 0 ? static_cast<double>(all.size()) / secs : 0.0;
    const double max = all.empty() ? 0.0 : all.back();
    // The same figures as one JSON object with --format json; text else.
    const char *layout =
        opt.format == output_format::json
            ? "{\"calls\": %zu, \"failed\": %ld, \"threads\": %d, \"seconds\": %.3f, "
              "\"calls_per_second\": %.0f, \"latency_us\": {\"p50\": %.0f, \"p90\": %.0f, "
              "\"p99\": %.0f, \"max\": %.0f}}\n"
            : "calls %zu  failed %ld  threads %d  %.3f s  %.0f calls/s\n"
              "latency us: p50 %.0f  p90 %.0f  p99 %.0f  max %.0f\n";
    std::fprintf(out, layout, all.size(), failed, opt.concurrency, secs, rate,
                 percentile(all, 0.50), percentile(all, 0.90), percentile(all, 0.99), max);
    if (!first_error.empty())
        std::fprintf(stderr, "quilan-invoke: %s\n", first_error.c_str());
    if (status == qn_tools::kExitOk && repeat_given && !sh.timed &&
        static_cast<long>(all.size()) != opt.repeat)
        status = qn_tools::kExitFailed;
    return status;
}

}  // namespace invoke
