// The tests' clock: milliseconds on the steady clock, for deadlines and for
// how long a step took.
#ifndef QN_TEST_SUPPORT_CLOCK_H
#define QN_TEST_SUPPORT_CLOCK_H

#include <chrono>
#include <cstdint>

namespace qn_test {

inline int64_t now_ms()
{
    return std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

// Milliseconds since t0, a reading of now_ms().
inline int64_t ms_since(int64_t t0) { return now_ms() - t0; }

}  // namespace qn_test

#endif
