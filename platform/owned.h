/* Owners of the library's resources: pool texts, secrets that are wiped
 * before they are released, the library's handles, a growing text, a scope
 * guard and a mutex for static storage. None of them allocates with a
 * throwing allocator or throws. */
#ifndef QUILAN_PLATFORM_OWNED_H
#define QUILAN_PLATFORM_OWNED_H

#include <cstdarg>
#include <cstddef>
#include <memory>
#include <utility>

#include <pthread.h>
#include <stdlib.h>

#include "platform/growbuf.h"
#include "platform/ssock.h"
#include "platform/support.h"

namespace quilan::detail {

// ---- Secrets ----------------------------------------------------------------

// Overwrites n bytes with zeros in a way the compiler may not drop.
void wipe_secret(void *p, size_t n);
// Wipes a text up to its terminator, then gives it back to the default
// pool; null is fine.
void release_secret(char *text);

// ---- Deleters and owners ----------------------------------------------------

// A deleter that hands the pointer to one of the library's release
// functions.
template <auto Release> struct release_with {
    template <typename T> void operator()(T *p) const noexcept { Release(p); }
};

// A text (or block) of the default pool.
using pool_text = std::unique_ptr<char, release_with<mempool_default_free>>;
template <typename T> using pool_ptr = std::unique_ptr<T, release_with<mempool_default_free>>;
// A text of the default pool holding a secret: wiped, then released.
using secret_text = std::unique_ptr<char, release_with<release_secret>>;
// A block of malloc (the escapers' results).
using malloc_text = std::unique_ptr<char, release_with<::free>>;

using sock_ptr = std::unique_ptr<ssock_t, release_with<ssock_delete>>;
using strtab_ptr = std::unique_ptr<strtab_t, release_with<strtab_delete>>;
using ptrarray_ptr = std::unique_ptr<ptrarray_t, release_with<ptrarray_delete>>;

// N bytes of key material, wiped when they go out of scope.
template <size_t N> struct secret_bytes {
    unsigned char b[N];
    secret_bytes() = default;
    ~secret_bytes() { wipe_secret(b, sizeof b); }
    secret_bytes(const secret_bytes &) = delete;
    secret_bytes &operator=(const secret_bytes &) = delete;
};

// ---- Growing text -----------------------------------------------------------

// A text of the default pool built by appends. The first failure sticks:
// later appends do nothing and get() is null.
class text_builder {
public:
    text_builder() = default;
    text_builder(const text_builder &) = delete;
    text_builder &operator=(const text_builder &) = delete;

    void add(const char *fmt, ...) __attribute__((format(printf, 2, 3)));
    void vadd(const char *fmt, va_list ap) __attribute__((format(printf, 2, 0)));
    void fail() { ok_ = false; }
    bool ok() const { return ok_; }
    // The text (empty when nothing was added), or null after a failure.
    const char *get() const { return ok_ ? (text_.data() ? text_.data() : "") : nullptr; }
    // Hands the text over (caller frees it to the default pool): null after
    // a failure or when nothing was added.
    char *release() { return ok_ ? text_.release() : nullptr; }

private:
    growbuf text_;
    bool ok_ = true;
};

// ---- Scope guard ------------------------------------------------------------

// Runs fn when the scope ends, unless dismissed first.
template <typename F> class scope_guard {
public:
    explicit scope_guard(F fn) : fn_(std::move(fn)) {}
    ~scope_guard()
    {
        if (armed_)
            fn_();
    }
    scope_guard(const scope_guard &) = delete;
    scope_guard &operator=(const scope_guard &) = delete;
    void dismiss() { armed_ = false; }

private:
    F fn_;
    bool armed_ = true;
};

// ---- Mutex for static storage -----------------------------------------------

// Initialised before any code runs, so it may guard what static
// constructors do; locking never throws.
struct static_mutex {
    pthread_mutex_t m = PTHREAD_MUTEX_INITIALIZER;
    void lock() { pthread_mutex_lock(&m); }
    void unlock() { pthread_mutex_unlock(&m); }
};

// Holds a static_mutex for the scope.
class mutex_hold {
public:
    explicit mutex_hold(static_mutex &m) : m_(m) { m_.lock(); }
    ~mutex_hold() { m_.unlock(); }
    mutex_hold(const mutex_hold &) = delete;
    mutex_hold &operator=(const mutex_hold &) = delete;

private:
    static_mutex &m_;
};

}  // namespace quilan::detail

#endif
