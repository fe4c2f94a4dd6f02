// Out-of-line parts of the owners: the one wipe of the library and the
// growing text's append.
#include "platform/owned.h"

#include <cstring>

namespace quilan::detail {

void wipe_secret(void *p, size_t n)
{
    if (p != nullptr)
        explicit_bzero(p, n);
}

void release_secret(char *text)
{
    if (text == nullptr)
        return;
    wipe_secret(text, std::strlen(text));
    mempool_free(mempool_default(), text);
}

void text_builder::vadd(const char *fmt, va_list ap)
{
    if (ok_)
        ok_ = text_.append_vprintf(fmt, ap) == grow::ok;
}

void text_builder::add(const char *fmt, ...)
{
    va_list ap;
    va_start(ap, fmt);
    vadd(fmt, ap);
    va_end(ap);
}

}  // namespace quilan::detail
