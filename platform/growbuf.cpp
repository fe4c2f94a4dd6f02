// The growable buffer's growth: see growbuf.h.
#include "platform/growbuf.h"

#include <cstdio>

namespace quilan::detail {

grow growbuf::grow_for(size_t n)
{
    // len_ + n + 1 past the maximum, asked without overflowing.
    if (n >= max_ - len_)
        return grow::too_large;
    return reserve(len_ + n + 1);
}

grow growbuf::reserve(size_t total)
{
    if (total <= cap_)
        return grow::ok;
    if (total > max_)
        return grow::too_large;
    size_t cap = cap_ > first_ ? cap_ : first_;
    if (cap == 0)
        cap = total;
    if (cap > max_)
        cap = max_;
    while (cap < total)
        cap = cap > max_ / 2 ? max_ : cap * 2;
    auto *grown = static_cast<char *>(mempool_realloc(mempool_default(), data_, cap));
    if (grown == nullptr)
        return grow::no_memory;
    if (data_ == nullptr)
        grown[0] = '\0';
    data_ = grown;
    cap_ = cap;
    return grow::ok;
}

grow growbuf::append_vprintf(const char *fmt, va_list ap)
{
    va_list copy;
    va_copy(copy, ap);
    const int n = std::vsnprintf(nullptr, 0, fmt, copy);
    va_end(copy);
    if (n < 0)
        return grow::bad_format;
    const grow g = ensure(size_t(n));
    if (g != grow::ok)
        return g;
    va_copy(copy, ap);
    std::vsnprintf(data_ + len_, size_t(n) + 1, fmt, copy);
    va_end(copy);
    len_ += size_t(n);
    return grow::ok;
}

}  // namespace quilan::detail
