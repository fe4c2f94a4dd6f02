// Which requests an event loop runs itself instead of handing them to a
// worker (a hand-over costs two thread wake-ups, more than a quick call):
// only those whose cost is bounded by construction, whatever the stored
// data and whatever came before. That is a small API document (at most
// 4 KiB) whose every call is an API of a fixed table that reads no stored
// data; anything else, or anything the scan below cannot tell, goes to a
// worker.
#ifndef QN_SERVE_BOUNDED_CALLS_H
#define QN_SERVE_BOUNDED_CALLS_H

#include <cstddef>
#include <string_view>

namespace serve {

// Larger request documents always go to a worker.
constexpr size_t kLoopDocument = 4096;

// True when the API document may run on a loop.
bool runs_on_loop(std::string_view document);

}  // namespace serve

#endif
