// Assertions of the element family: a fixed text on standard error, then the
// process stops. They guard programming errors that the interface forbids.
#ifndef QUILAN_ELEM_ELEM_ASSERT_H
#define QUILAN_ELEM_ELEM_ASSERT_H

#include <cstdio>
#include <cstdlib>

namespace quilan::detail {

[[noreturn]] inline void elem_assert_fail(const char *text)
{
    std::fprintf(stderr, "assertion failed: %s\n", text);
    std::fflush(stderr);
    std::abort();
}

}  // namespace quilan::detail

#define QN_ELEM_ASSERT(cond, text)                                                                 \
    do {                                                                                           \
        if (!(cond))                                                                               \
            ::quilan::detail::elem_assert_fail(text);                                              \
    } while (0)

#endif
