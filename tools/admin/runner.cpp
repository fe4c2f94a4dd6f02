// quilan-admin's hosts, run one by one or on several threads.
#include "runner.h"

#include <atomic>
#include <string>
#include <system_error>
#include <thread>

#include "trace.h"

namespace admin {
namespace {

outcome run_one(const run_plan &plan, const appliance_host &h)
{
    if (plan.verbose)
        trace_before(h, plan.args);
    outcome o = run_command(h, plan.args, plan.input, plan.timeout);
    if (plan.verbose)
        trace_after(h, o);
    return o;
}

}  // namespace

// A thread is started while a host is unclaimed, and one that comes free
// takes the next host: hosts that answer at once need few threads, hosts
// that wait on the network one each. A traced run has one thread, so that
// each host's trace stays together. Without any thread, every host fails
// with the system's reason.
std::vector<outcome> run_on_hosts(const run_plan &plan)
{
    const size_t n = plan.hosts.size();
    if (n == 1)
        return {run_one(plan, plan.hosts[0])};
    std::vector<outcome> outs(n);
    std::atomic<size_t> next{0};
    auto work = [&] {
        for (size_t i; (i = next++) < n;)
            outs[i] = run_one(plan, plan.hosts[i]);
    };
    const size_t most = plan.verbose ? 1 : n;
    std::vector<std::thread> threads;
    std::string no_thread;
    while (threads.size() < most && next.load() < n) {
        try {
            threads.emplace_back(work);
        } catch (const std::system_error &e) {
            no_thread = e.code().message();
            break;
        }
    }
    for (std::thread &t : threads)
        t.join();
    for (size_t i = next.load(); i < n; i++) {
        outs[i].code = JV_API_TRANSPORT_ERROR;
        outs[i].kind = QN_KIND_NO_MEMORY;
        outs[i].reason = std::string(jv_api_error_msg(JV_API_TRANSPORT_ERROR)) +
                         ": no worker thread: " + no_thread;
    }
    return outs;
}

}  // namespace admin
