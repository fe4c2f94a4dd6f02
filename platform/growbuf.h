// The library's one growable buffer: a text in the default pool that grows
// by one rule up to a maximum given at creation, and reports every failure
// as a status, the buffer unchanged. It doubles its block (starting from
// the first size given, or from exactly what the first growth needs) until
// the bytes, and a terminator after them, fit; never past the maximum.
//
// The text stays terminated after every operation except add and added,
// which leave that to terminate(); so release() hands over a text.
#ifndef QUILAN_PLATFORM_GROWBUF_H
#define QUILAN_PLATFORM_GROWBUF_H

#include <cstdarg>
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "quilan/platform.h"

namespace quilan::detail {

enum class grow {
    ok,
    too_large,   // beyond the maximum (or beyond what a size_t counts)
    no_memory,   // the pool had none
    bad_format,  // append_vprintf's format could not be formatted
};

class growbuf {
public:
    static constexpr size_t unlimited = SIZE_MAX;
    // The first block of a short text.
    static constexpr size_t text_first = 64;

    // max: the largest block it may take, terminator included. first: the
    // size of its first block; 0 gives it just what the first growth needs.
    explicit growbuf(size_t max = unlimited, size_t first = text_first) : max_(max), first_(first)
    {}
    ~growbuf() { mempool_free(mempool_default(), data_); }
    growbuf(const growbuf &) = delete;
    growbuf &operator=(const growbuf &) = delete;

    // Null until the first block.
    char *data() const { return data_; }
    size_t size() const { return len_; }
    size_t capacity() const { return cap_; }

    // Room for n more bytes and the terminator.
    grow ensure(size_t n) { return __builtin_expect(n < cap_ - len_, 1) ? grow::ok : grow_for(n); }
    // A block of at least total bytes.
    grow reserve(size_t total);

    grow append(const char *bytes, size_t n)
    {
        const grow g = ensure(n);
        if (__builtin_expect(g == grow::ok, 1)) {
            std::memcpy(data_ + len_, bytes, n);
            len_ += n;
            data_[len_] = '\0';
        }
        return g;
    }
    grow append_vprintf(const char *fmt, va_list ap) __attribute__((format(printf, 2, 0)));

    // Writing into room that ensure made: where the next byte goes, one
    // byte there, or the n bytes just written there.
    char *end() const { return data_ + len_; }
    void add(char c) { data_[len_++] = c; }
    void added(size_t n) { len_ += n; }
    // Empties the text, keeping its block.
    void clear()
    {
        len_ = 0;
        if (data_)
            data_[0] = '\0';
    }
    void terminate()
    {
        if (len_ < cap_)
            data_[len_] = '\0';
    }

    // Lowers or raises the maximum for later growth; a block already larger
    // is kept, and its size is then the maximum.
    void set_max(size_t max) { max_ = max < cap_ ? cap_ : max; }

    // Takes over a block of the default pool holding len bytes of text in
    // cap bytes (0 when not known: it then grows on first use). The buffer
    // must hold no block.
    void adopt(char *text, size_t len, size_t cap)
    {
        data_ = text;
        len_ = len;
        cap_ = cap < len ? len : cap;
        set_max(max_);
    }
    // Hands the block over (the caller frees it to the default pool) and
    // leaves the buffer empty; null when it has none.
    char *release()
    {
        char *text = data_;
        data_ = nullptr;
        len_ = cap_ = 0;
        return text;
    }

private:
    grow grow_for(size_t n);

    char *data_ = nullptr;
    size_t len_ = 0;  // never above cap_, which is never above max_
    size_t cap_ = 0;
    size_t max_;
    size_t first_;
};

// A growbuf over a text that a C interface keeps in fields of its own (a
// pointer, its length, its capacity): the text is adopted at construction
// and handed back, moved or grown but never freed, when the lease ends.
// len null: the fields keep no length (nothing of the text is counted);
// cap null: they keep no capacity (it is not known).
class growbuf_lease {
public:
    growbuf_lease(char **text, size_t *len, size_t *cap, size_t first = growbuf::text_first)
        : text_(text), len_(len), cap_(cap), buf_(growbuf::unlimited, first)
    {
        if (*text)
            buf_.adopt(*text, len ? *len : 0, cap ? *cap : 0);
    }
    ~growbuf_lease()
    {
        if (len_)
            *len_ = buf_.size();
        if (cap_)
            *cap_ = buf_.capacity();
        *text_ = buf_.release();
    }
    growbuf_lease(const growbuf_lease &) = delete;
    growbuf_lease &operator=(const growbuf_lease &) = delete;

    growbuf *operator->() { return &buf_; }

private:
    char **text_;
    size_t *len_;
    size_t *cap_;
    growbuf buf_;
};

}  // namespace quilan::detail

#endif
