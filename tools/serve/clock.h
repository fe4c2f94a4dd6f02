// The monotonic clock: milliseconds for deadlines, microseconds for costs.
#ifndef QN_SERVE_CLOCK_H
#define QN_SERVE_CLOCK_H

#include <time.h>

#include <cstdint>

namespace serve {

inline int64_t now_ms()
{
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<int64_t>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

inline int64_t now_us()
{
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<int64_t>(ts.tv_sec) * 1000000 + ts.tv_nsec / 1000;
}

}  // namespace serve

#endif
