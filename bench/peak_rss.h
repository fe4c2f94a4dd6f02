// Resetting the peak resident size of another process through /proc (its
// figures are read with qn_test::status_kb, support/child.h).
#ifndef QUILAN_BENCH_PEAK_RSS_H
#define QUILAN_BENCH_PEAK_RSS_H

#include <sys/types.h>

namespace bench {

// Sets the process's peak resident size (VmHWM) back to its present size;
// false when the kernel refuses.
bool reset_peak_rss(pid_t pid);

}  // namespace bench

#endif
