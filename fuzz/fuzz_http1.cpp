// libFuzzer driver; the entry itself is shared with the regression test.
#include "fuzz/fuzz_entries.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    return qn_fuzz::entry_http1(data, size);
}
