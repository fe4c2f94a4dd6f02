// Whether this build runs under a sanitizer, for code and tests that must
// behave differently there: QN_ASAN (AddressSanitizer) and QN_TSAN
// (ThreadSanitizer) are 1 or 0, for g++ and clang alike.
#ifndef QUILAN_PLATFORM_SANITIZER_H
#define QUILAN_PLATFORM_SANITIZER_H

#ifndef __has_feature
#define QN_HAS_FEATURE(x) 0
#else
#define QN_HAS_FEATURE(x) __has_feature(x)
#endif

#if defined(__SANITIZE_ADDRESS__) || QN_HAS_FEATURE(address_sanitizer)
#define QN_ASAN 1
#else
#define QN_ASAN 0
#endif

#if defined(__SANITIZE_THREAD__) || QN_HAS_FEATURE(thread_sanitizer)
#define QN_TSAN 1
#else
#define QN_TSAN 0
#endif

#endif
