// Milliseconds of the monotonic clock, the time base of every deadline.
#ifndef QN_SERVE_CLOCK_H
#define QN_SERVE_CLOCK_H

#include <time.h>

#include <cstdint>

namespace serve {

inline int64_t now_ms() {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<int64_t>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

}  // namespace serve

#endif
