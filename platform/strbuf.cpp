// Texts in the default pool: formatted texts, joins, and appends to a text
// the caller keeps (grown as a growbuf). A failed append leaves the old text
// valid.
#include <cerrno>
#include <cstdarg>
#include <cstdint>
#include <cstring>

#include "platform/growbuf.h"
#include "platform/support.h"

namespace {

using quilan::detail::grow;
using quilan::detail::growbuf;
using quilan::detail::growbuf_lease;

// Produces null-terminated texts in the default pool, which the caller then owns. Formatting runs
// twice over the arguments, once to measure and once to write, so a block is sized before anything
// goes into it. The append functions all end in strbuf_vappend_len, which gets its room from
// strbuf_ensure. They share a caller-held pair, the text and its capacity, where a null text means
// none has been started.
mempool_t *pool() { return mempool_default(); }

// A status at the C side: 0, or -1 with errno set (the pool sets ENOMEM).
int c_status(grow g)
{
    if (g == grow::ok)
        return 0;
    if (g != grow::no_memory)
        errno = EINVAL;
    return -1;
}

}  // namespace

extern "C" {

char *strbuf_vsprintf(const char *fmt, va_list ap)
{
    if (!fmt) {
        errno = EINVAL;
        return nullptr;
    }
    // Just the text's size: a formatted text is not appended to.
    growbuf text(growbuf::unlimited, 0);
    if (c_status(text.append_vprintf(fmt, ap)) != 0)
        return nullptr;
    return text.release();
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
    growbuf_lease buf(text, nullptr, size);
    return c_status(buf->reserve(n + 1));
}

int strbuf_vappend_len(char **text, size_t *size, size_t *len, const char *fmt, va_list ap)
{
    if (!text || !size || !len || !fmt) {
        errno = EINVAL;
        return -1;
    }
    growbuf_lease buf(text, len, size);
    return c_status(buf->append_vprintf(fmt, ap));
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
