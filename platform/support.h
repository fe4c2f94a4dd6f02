/* Internal support library: hash tables, growable texts, logging, threads,
 * utilities and encoders. Not part of the public interface. */
#ifndef QUILAN_PLATFORM_SUPPORT_H
#define QUILAN_PLATFORM_SUPPORT_H

#include <stdarg.h>
#include <stdint.h>
#include <netinet/in.h>
#include "quilan/platform.h"

QN_BEGIN_DECLS

/* ---- Pool test seam --------------------------------------------------- */

/* Make the n-th allocation from now fail (n >= 1); 0 switches it off. */
void mempool_fail_at(long n);
/* Allocations made through the pool since start-up. */
long mempool_alloc_count(void);

/* ---- String table annex ---------------------------------------------- */

/* A text bound to the current value of a key: the table takes ownership of
 * annex (a default-pool block) and frees it when the value is replaced, the
 * key removed or the table deleted. It never shows in lookups or walks.
 * 0, or -1 when the key is missing (annex stays the caller's). */
int strtab_adopt_annex(strtab_t *t, const char *key, char *annex);
/* The annex of key's current value, or null. */
const char *strtab_get_annex(const strtab_t *t, const char *key);

/* Walks the entries in insertion order without the table's cursor (so
 * several readers may walk one table at once): start with *pos = 0; each
 * call returns the next key and sets *value to its text (null for a
 * pointer entry), or returns null at the end. */
const char *strtab_next_pair(const strtab_t *t, size_t *pos, const char **value);
/* A table of the n pairs keys[i] -> values[i] in one step (internal): for
 * a few short pairs with distinct keys one block holds the table and every
 * text; otherwise the pairs are added one by one (a later key replaces an
 * earlier one). Null when memory ran out (nothing kept). */
strtab_t *strtab_new_pairs(const char *const *keys, const char *const *values, size_t n);
/* Laying a table of n pairs (n at most STRTAB_PLACED_MAX, keys distinct,
 * klen[i] and vlen[i] their sizes with the terminators) out in memory the
 * caller gives (internal): strtab_placed_size bytes, 8-aligned, for the
 * table with room for n entries, then each pair "key\0value\0" in turn.
 * Every key, and the table itself, is then given back with mempool_free
 * as if it were a block of its own, so the memory must be one that the
 * pool knows (an arena's pieces, one reference each). */
#define STRTAB_PLACED_MAX 4
size_t strtab_placed_size(size_t n, size_t text_bytes);
strtab_t *strtab_place_pairs(void *at, const char *const *keys, const size_t *klen,
                             const char *const *values, const size_t *vlen, size_t n);

/* ---- Hash table ------------------------------------------------------- */

typedef struct hashtab hashtab_t;
typedef unsigned long (*hashtab_hash_t)(const void *key);
typedef int (*hashtab_compare_t)(const void *a, const void *b);
typedef const void *(*hashtab_key_t)(const void *item);
typedef void (*hashtab_destructor_t)(void *item);

enum {
    HASHTAB_OK = 0,
    HASHTAB_EXISTS = 1,
    HASHTAB_MISSING = 2,
    HASHTAB_NOMEM = 3
};

/* key_offset: byte offset in each item of a `const char *` key field. */
hashtab_t *hashtab_new(size_t key_offset, size_t size_hint, hashtab_hash_t hash,
                       hashtab_compare_t compare, hashtab_destructor_t destructor);
/* HASHTAB_OK, HASHTAB_EXISTS (the item stays the caller's), HASHTAB_NOMEM;
 * a null table, item or key: EINVAL and HASHTAB_MISSING. */
int hashtab_add(hashtab_t *h, void *item);
void *hashtab_get(hashtab_t *h, const void *key);
/* Removes and destroys the item. */
int hashtab_remove(hashtab_t *h, const void *key);
void hashtab_delete(hashtab_t *h);
unsigned long hashtab_string_hash(const void *key);
int hashtab_string_compare(const void *a, const void *b);

/* ---- Growable texts (default pool) ------------------------------------ */

char *strbuf_sprintf(const char *fmt, ...) __attribute__((format(printf, 1, 2)));
char *strbuf_vsprintf(const char *fmt, va_list ap);
/* Joins a null-ended list of texts into a new text. */
char *strbuf_cat(const char *first, ...);
/* Appends to *text of capacity *size (null, 0 starts one); 0 or -1. */
int strbuf_append(char **text, size_t *size, const char *fmt, ...)
    __attribute__((format(printf, 3, 4)));
int strbuf_vappend(char **text, size_t *size, const char *fmt, va_list ap);
/* As strbuf_vappend, tracking the text's length in *len. */
int strbuf_vappend_len(char **text, size_t *size, size_t *len, const char *fmt, va_list ap);
/* Room for n characters and a terminator; 0 or -1. */
int strbuf_ensure(char **text, size_t *size, size_t n);

/* ---- Logging ---------------------------------------------------------- */

enum {
    LOG_PRIO_ERR = 3,
    LOG_PRIO_DEBUG = 7
};

void log_message(int priority, const char *fmt, ...) __attribute__((format(printf, 2, 3)));
void log_syslog(int priority, const char *fmt, ...) __attribute__((format(printf, 2, 3)));
void log_no_memory(const char *what);
/* 1: log to syslog; 0 (default): to standard error. */
void log_set_syslog(int on);

/* ---- Threads and mutexes ---------------------------------------------- */

typedef struct thread thread_t;
typedef struct mutex mutex_t;
typedef void *(*thread_func_t)(void *arg);

enum {
    THREAD_SUCCESS = 0,
    THREAD_FAILED = 1,
    THREAD_TIMEDOUT = 2
};

thread_t *thread_create(thread_func_t fn, void *arg);
/* thread_create with the error number in *err (0 when started); errno is
 * left alone. */
thread_t *thread_start(thread_func_t fn, void *arg, int *err);
/* timeout_ms 0 waits for ever; on success *result gets the return value and
 * the handle is released; on THREAD_TIMEDOUT the thread keeps running and the
 * handle stays valid. */
int thread_join(thread_t *t, long timeout_ms, void **result);
int thread_detach(thread_t *t);
void thread_atexit(void);
mutex_t *mutex_new(void);
void mutex_lock(mutex_t *m);
void mutex_unlock(mutex_t *m);
void mutex_delete(mutex_t *m);

/* ---- Utilities -------------------------------------------------------- */

/* Monotonic clock in microseconds. */
int64_t util_microseconds(void);
/* "sysname release machine" of this host, from uname; static text. */
const char *util_platform_info(void);
/* The last socket error of this thread (an errno value). */
int util_socket_error(void);
void util_set_socket_error(int err);
/* Resolve an IPv4 host name or dotted address; 0 on success, -1 if none. */
int util_gethostbyname(const char *host, struct in_addr *out);
void util_path_init(int flags);

/* ---- Encoders --------------------------------------------------------- */

/* Base64 of RFC 4648 on one line; default pool; null on failure. */
char *enc_base64(const unsigned char *data, size_t len);
/* Escapes & < > " ' for use inside quotes; released with free(). */
char *enc_xml_escape(const char *s);
/* As enc_xml_escape, and line feeds as "&#10;". */
char *enc_xml_escape_lf(const char *s);
/* Undoes the escapes (named and numeric references); default pool. */
char *enc_xml_unescape(const char *s);

QN_END_DECLS

#endif
