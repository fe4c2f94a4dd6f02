// quilan-admin's hosts, one on the calling thread or several on threads.
#include "runner.h"

#include <atomic>
#include <string>
#include <system_error>
#include <thread>

namespace admin {
// A thread is started while a host is unclaimed, and one that comes free
// takes the next host: hosts that answer at once need few threads, hosts
// that wait on the network one each. Without any thread, every host fails
// with the system's reason.
std::vector<outcome> run_on_hosts(const run_plan &plan)
{
    const size_t n = plan.hosts.size();
    if (n == 1)
        return {run_command(plan.hosts[0], plan.args, plan.timeout)};
    std::vector<outcome> outs(n);
    std::atomic<size_t> next{0};
    auto work = [&] {
        for (size_t i; (i = next++) < n;)
            outs[i] = run_command(plan.hosts[i], plan.args, plan.timeout);
    };
    std::vector<std::thread> threads;
    std::string no_thread;
    while (threads.size() < n && next.load() < n) {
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
        outs[i].reason = std::string(jv_api_error_msg(JV_API_TRANSPORT_ERROR)) +
                         ": no worker thread: " + no_thread;
    }
    return outs;
}

}  // namespace admin
