// Load mode of quilan-invoke: the same call repeated on several threads,
// one handle per thread, with throughput and latency percentiles.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "quilan/quilan.hpp"
#include "session.h"

namespace invoke {
namespace {

using Clock = std::chrono::steady_clock;

struct Worker {
    std::vector<double> latencies_us;
    long failed = 0;
    std::string error;
};

void run_worker(const Options &opt, const std::string &password, const qn_elem_t *request,
                std::atomic<long> *left, Worker *w)
{
    qn_server_t *s = open_handle(opt, password, &w->error);
    if (!s)
        return;
    // Each thread works on its own copy: a handle adds its attributes to the
    // request's root.
    std::string text = quilan::ElemRef(const_cast<qn_elem_t *>(request)).xml(-1);
    quilan::Elem req(qn_vorn_get_elem_from_raw_xmlinput(text.c_str()));
    while (req && left->fetch_sub(1) > 0) {
        auto t0 = Clock::now();
        quilan::Elem r(qn_server_invoke_elem(s, req.get()));
        auto t1 = Clock::now();
        w->latencies_us.push_back(std::chrono::duration<double, std::micro>(t1 - t0).count());
        if (!r || (r.name() == "results" && !r.passed())) {
            if (w->failed++ == 0 && r)
                w->error = "errno " + std::to_string(r.error_number()) + ": " + r.reason();
        }
    }
    qn_server_close(s);
}

double percentile(const std::vector<double> &sorted, double p)
{
    if (sorted.empty())
        return 0;
    size_t i = static_cast<size_t>(p * static_cast<double>(sorted.size() - 1) + 0.5);
    return sorted[std::min(i, sorted.size() - 1)];
}

} // namespace

int run_load(const Options &opt, const std::string &password, const qn_elem_t *request)
{
    std::atomic<long> left{opt.repeat};
    std::vector<Worker> workers(static_cast<size_t>(opt.concurrency));
    std::vector<std::thread> threads;
    auto t0 = Clock::now();
    for (Worker &w : workers)
        threads.emplace_back(run_worker, std::cref(opt), std::cref(password), request, &left, &w);
    for (std::thread &t : threads)
        t.join();
    double secs = std::chrono::duration<double>(Clock::now() - t0).count();

    std::vector<double> all;
    long failed = 0;
    std::string first_error;
    for (Worker &w : workers) {
        all.insert(all.end(), w.latencies_us.begin(), w.latencies_us.end());
        failed += w.failed;
        if (first_error.empty())
            first_error = w.error;
    }
    std::sort(all.begin(), all.end());
    std::printf("calls %zu  failed %ld  threads %d  %.3f s  %.0f calls/s\n"
                "latency us: p50 %.0f  p90 %.0f  p99 %.0f  max %.0f\n",
                all.size(), failed, opt.concurrency, secs, secs > 0 ? static_cast<double>(all.size()) / secs : 0.0,
                percentile(all, 0.50), percentile(all, 0.90), percentile(all, 0.99),
                all.empty() ? 0.0 : all.back());
    if (!first_error.empty())
        std::fprintf(stderr, "quilan-invoke: %s\n", first_error.c_str());
    return failed == 0 && static_cast<long>(all.size()) == opt.repeat ? 0 : 1;
}

} // namespace invoke
