// Growable texts in the default pool: formatted texts, joins and appends to
// a text that grows geometrically. A failed append leaves the old text valid.
#include <cerrno>
#include <climits>
#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "platform/support.h"

namespace {

mempool_t *pool() { return mempool_default(); }

// Length that fmt would produce, or -1 for a format error.
long formatted_length(const char *fmt, va_list ap)
{
    va_list copy;
    va_copy(copy, ap);
    int n = std::vsnprintf(nullptr, 0, fmt, copy);
    va_end(copy);
    return n;
}

}  // namespace

extern "C" {

char *strbuf_vsprintf(const char *fmt, va_list ap)
{
    if (!fmt) {
        errno = EINVAL;
        return nullptr;
    }
    long n = formatted_length(fmt, ap);
    if (n < 0) {
        errno = EINVAL;
        return nullptr;
    }
    char *s = static_cast<char *>(mempool_alloc(pool(), static_cast<size_t>(n) + 1));
    if (!s)
        return nullptr;
    va_list copy;
    va_copy(copy, ap);
    std::vsnprintf(s, static_cast<size_t>(n) + 1, fmt, copy);
    va_end(copy);
    return s;
}

char *strbuf_sprintf(const char *fmt, ...)
{
    va_list ap;
    va_start(ap, fmt);
    char *s = strbuf_vsprintf(fmt, ap);
    va_end(ap);
    return s;
}

char *strbuf_cat(const char *first, ...)
{
    size_t total = 0;
    va_list ap;
    va_start(ap, first);
    for (const char *p = first; p; p = va_arg(ap, const char *))
        total += std::strlen(p);
    va_end(ap);

    char *s = static_cast<char *>(mempool_alloc(pool(), total + 1));
    if (!s)
        return nullptr;
    char *out = s;
    va_start(ap, first);
    for (const char *p = first; p; p = va_arg(ap, const char *)) {
        size_t n = std::strlen(p);
        std::memcpy(out, p, n);
        out += n;
    }
    va_end(ap);
    *out = '\0';
    return s;
}

int strbuf_ensure(char **text, size_t *size, size_t n)
{
    if (!text || !size || n == SIZE_MAX) {
        errno = EINVAL;
        return -1;
    }
    if (*text && *size > n)
        return 0;
    size_t cap = (*text && *size) ? *size : 64;
    while (cap <= n)
        cap = cap > SIZE_MAX / 2 ? n + 1 : cap * 2;
    char *grown = static_cast<char *>(mempool_realloc(pool(), *text, cap));
    if (!grown)
        return -1;
    if (!*text)
        grown[0] = '\0';
    *text = grown;
    *size = cap;
    return 0;
}

int strbuf_vappend_len(char **text, size_t *size, size_t *len, const char *fmt, va_list ap)
{
    if (!text || !size || !len || !fmt) {
        errno = EINVAL;
        return -1;
    }
    size_t used = *text ? *len : 0;
    long n = formatted_length(fmt, ap);
    if (n < 0) {
        errno = EINVAL;
        return -1;
    }
    if (strbuf_ensure(text, size, used + static_cast<size_t>(n)) != 0)
        return -1;
    va_list copy;
    va_copy(copy, ap);
    std::vsnprintf(*text + used, static_cast<size_t>(n) + 1, fmt, copy);
    va_end(copy);
    *len = used + static_cast<size_t>(n);
    return 0;
}

int strbuf_vappend(char **text, size_t *size, const char *fmt, va_list ap)
{
    if (!text) {
        errno = EINVAL;
        return -1;
    }
    size_t len = *text ? std::strlen(*text) : 0;
    return strbuf_vappend_len(text, size, &len, fmt, ap);
}

int strbuf_append(char **text, size_t *size, const char *fmt, ...)
{
    va_list ap;
    va_start(ap, fmt);
    int rc = strbuf_vappend(text, size, fmt, ap);
    va_end(ap);
    return rc;
}

}  // extern "C"
