// Memory figures of another process from /proc.
#ifndef QUILAN_BENCH_PROC_STATUS_H
#define QUILAN_BENCH_PROC_STATUS_H

#include <sys/types.h>

namespace bench {

// A "Vm..." line of /proc/PID/status (e.g. "VmRSS", "VmHWM") in KiB; -1
// when it cannot be read.
long proc_status_kib(pid_t pid, const char *field);

// Sets the process's peak resident size (VmHWM) back to its present size;
// false when the kernel refuses.
bool reset_peak_rss(pid_t pid);

}  // namespace bench

#endif
