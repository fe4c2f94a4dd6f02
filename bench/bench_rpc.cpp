// Round trips on loopback (placeholder replaced below).
#include "harness.h"
#include "sections.h"
namespace bench {
void run_rpc(const char *) { note("round trips: pending"); }
}  // namespace bench
