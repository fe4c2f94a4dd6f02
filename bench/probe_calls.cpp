// server-version calls timed one after another.
#include "probe_calls.h"

#include <unistd.h>

#include <algorithm>
#include <cstdio>

#include "harness.h"
#include "quilan/results.h"

namespace bench {

double timed_call(qn_server_t *s, qn_elem_t *request, call_figures *f)
{
    const double t0 = now();
    qn_elem_t *r = qn_server_invoke_elem(s, request);
    const double ms = (now() - t0) * 1e3;
    if (!passed(r)) {
        ++f->failed;
        if (f->first_failure.empty()) {
            const char *reason = r ? qn_attr_get(r, "reason") : nullptr;
            f->first_failure = reason ? reason : "no result";
        }
    }
    qn_elem_free(r);
    return ms;
}

void sum_up(std::vector<double> &times_ms, call_figures *f)
{
    f->calls = static_cast<int>(times_ms.size());
    if (times_ms.empty())
        return;
    std::sort(times_ms.begin(), times_ms.end());
    auto pct = [&](double p) {
        const size_t i = static_cast<size_t>(p * static_cast<double>(times_ms.size() - 1) + 0.5);
        return times_ms[std::min(i, times_ms.size() - 1)];
    };
    f->p50_ms = pct(0.50);
    f->p99_ms = pct(0.99);
    f->max_ms = times_ms.back();
}

std::string describe(const std::string &name, const call_figures &f)
{
    char line[256];
    std::snprintf(line, sizeof line,
                  "%s: %d calls, p50 %.3f ms, p99 %.3f ms, max %.1f ms, %d failed", name.c_str(),
                  f.calls, f.p50_ms, f.p99_ms, f.max_ms, f.failed);
    std::string text = line;
    if (f.max_at_s >= 0) {
        std::snprintf(line, sizeof line, "; the slowest began %.2f s after the first", f.max_at_s);
        text += line;
    }
    return text + (f.failed ? " (first: " + f.first_failure + ")" : std::string());
}

call_prober::call_prober(const server_env &env, int port, int timeout_s, int pause_ms)
    : env_(env), port_(port), timeout_s_(timeout_s), pause_ms_(pause_ms)
{}

void call_prober::start()
{
    started_ = now();
    thread_ = std::thread([this] {
        qn_server_t *s = open_client(env_, port_, false, timeout_s_);
        qn_elem_t *request = qn_elem_new("server-version");
        while (!stop_.load()) {
            const double at = now() - started_;
            times_.push_back(timed_call(s, request, &figures_));
            if (times_.back() > slowest_) {
                slowest_ = times_.back();
                slowest_at_ = at;
            }
            if (pause_ms_ > 0)
                usleep(static_cast<useconds_t>(pause_ms_) * 1000);
        }
        qn_elem_free(request);
        qn_server_close(s);
    });
}

call_figures call_prober::finish()
{
    stop_ = true;
    if (thread_.joinable()) {
        thread_.join();
        sum_up(times_, &figures_);
        figures_.max_at_s = slowest_at_;
    }
    return figures_;
}

}  // namespace bench
