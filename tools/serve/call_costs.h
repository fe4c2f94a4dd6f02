// What requests of each kind have cost to run, so that a loop can run
// the quick ones itself instead of handing them to a worker (a hand-over
// costs two thread wake-ups, more than a quick call). The kind of a call
// is its protocol, path and first call element; the table keeps a
// running estimate per kind. A kind never seen goes to a worker.
#ifndef QN_SERVE_CALL_COSTS_H
#define QN_SERVE_CALL_COSTS_H

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <string_view>

namespace serve {

class call_cost_table {
public:
    // Requests whose estimate is at most this run on the loop.
    static constexpr uint32_t kQuickUs = 300;
    // Larger request documents always go to a worker.
    static constexpr size_t kQuickBody = 4096;

    call_cost_table();
    // The kind of a request: its protocol, path and first call element.
    static uint64_t kind_of(bool session_protocol, std::string_view path,
                            std::string_view document);
    bool quick(uint64_t kind) const;
    // A run of that kind took us microseconds.
    void record(uint64_t kind, uint64_t us);

private:
    static constexpr size_t kSlots = 256;
    static constexpr uint32_t kUnknown = UINT32_MAX;
    std::atomic<uint32_t> estimate_us_[kSlots];
};

// The process's table.
call_cost_table &call_costs();

// The name of the first element inside the document's root element,
// empty when there is none.
std::string_view first_call(std::string_view document);

}  // namespace serve

#endif
