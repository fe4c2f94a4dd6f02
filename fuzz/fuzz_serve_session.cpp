// libFuzzer driver; the entry itself is in fuzz_serve_session_entry.h.
#include "fuzz/fuzz_serve_session_entry.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    return qn_fuzz::entry_serve_session(data, size);
}
