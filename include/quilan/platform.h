/* Support types that callers use to build what they hand the library and to
 * read and release what it hands back: the default memory pool, string
 * tables and pointer arrays. */
#ifndef QUILAN_PLATFORM_H
#define QUILAN_PLATFORM_H

#include <stddef.h>
#include "quilan/export.h"

QN_BEGIN_DECLS

/* Integer truth value: 1 and 0. */
typedef int bool_t;

/* ---- Memory pool ------------------------------------------------------ */

/* A memory pool; opaque. The library has one, mempool_default. */
typedef struct mempool mempool_t;

/* The process-wide pool; thread-safe. Never null. Its blocks are not C
 * runtime blocks: give them back with mempool_free (or qn_free) only, never
 * with free(); any thread may free or resize any block. Blocks are aligned
 * for any type. A pointer that is not a pool block makes mempool_free and
 * mempool_realloc stop the process with a message. The check reads at most
 * the 8 bytes in front of the pointer, and only where that cannot fault, so
 * it is safe for any pointer to readable memory (one into memory that cannot
 * be read faults); it misses a pointer into a pool block only when the 8
 * bytes in front of it happen to look like a block's header. */
QN_EXPORT mempool_t *mempool_default(void);
/* Null on failure (errno ENOMEM). */
QN_EXPORT void *mempool_alloc(mempool_t *pool, size_t size);
/* As mempool_alloc, the block filled with zero bytes. */
QN_EXPORT void *mempool_zalloc(mempool_t *pool, size_t size);
/* A failed resize returns null and keeps the old block. */
QN_EXPORT void *mempool_realloc(mempool_t *pool, void *ptr, size_t size);
/* A pool copy of s; null on failure (EINVAL for a null s, ENOMEM). */
QN_EXPORT char *mempool_strdup(mempool_t *pool, const char *s);
/* Releases a block of the pool; null is ignored. */
QN_EXPORT void mempool_free(mempool_t *pool, void *ptr);
/* mempool_free on the default pool, shaped as an item destructor. */
QN_EXPORT void mempool_default_free(void *ptr);
/* Gives the system back the memory of freed small blocks that the pool no
 * longer needs (whole regions none of whose blocks is in use or kept by a
 * thread for reuse); the bytes given back. The pool keeps freed memory for
 * reuse otherwise, so a process that built one very large tree may call it
 * once that tree is freed. Safe on any thread at any time. */
QN_EXPORT size_t mempool_trim(void);
/* Ends the pool; frees after it stay harmless. */
QN_EXPORT void mempool_shutdown(void);

/* ---- String table: text keys to owned text values ------------------- */

/* A string table; opaque. Keys keep the order in which they were added. */
typedef struct strtab strtab_t;

/* A table whose keys compare exactly; null on failure. */
QN_EXPORT strtab_t *strtab_new(void);
/* A table whose keys compare without regard to ASCII case (header tables). */
QN_EXPORT strtab_t *strtab_new_nocase(void);
/* Add or replace; key and value are copied. 0 on success, -1 on failure. */
QN_EXPORT int strtab_add(strtab_t *t, const char *key, const char *value);
/* Stores the number as decimal text. */
QN_EXPORT int strtab_add_num(strtab_t *t, const char *key, long value);
/* Stores a pointer value, which the table does not own. */
QN_EXPORT int strtab_add_ptr(strtab_t *t, const char *key, void *ptr);
/* The text value, or null when the key is missing (or holds a pointer). */
QN_EXPORT const char *strtab_get(const strtab_t *t, const char *key);
/* As strtab_get, with def for a missing key. */
QN_EXPORT const char *strtab_get_default(const strtab_t *t, const char *key, const char *def);
/* The value read as a decimal number; 0 / def when missing. */
QN_EXPORT long strtab_get_num(const strtab_t *t, const char *key);
/* As strtab_get_num, with def for a missing key or a value that holds no
 * number. */
QN_EXPORT long strtab_get_num_default(const strtab_t *t, const char *key, long def);
/* The pointer value, or null. */
QN_EXPORT void *strtab_get_ptr(const strtab_t *t, const char *key);
/* 0 when removed, -1 when missing. */
QN_EXPORT int strtab_remove(strtab_t *t, const char *key);
/* The number of keys; 0 for a null table. */
QN_EXPORT size_t strtab_size(const strtab_t *t);
/* Iteration over keys: first restarts, next advances; null at the end.
 * Replacing the value of a key does not disturb a walk in progress. */
QN_EXPORT const char *strtab_first(strtab_t *t);
/* The next key of the walk, or null after the last. */
QN_EXPORT const char *strtab_next(strtab_t *t);
/* Frees the keys and text values; pointer values are left alone. */
QN_EXPORT void strtab_delete(strtab_t *t);

/* ---- Pointer array ---------------------------------------------------- */

/* An array of pointers in append order; opaque. */
typedef struct ptrarray ptrarray_t;
/* Destroys one item when the array is deleted. */
typedef void (*ptrarray_destructor_t)(void *item);

/* destructor may be null; null on failure. */
QN_EXPORT ptrarray_t *ptrarray_new(ptrarray_destructor_t destructor);
/* 0 on success, -1 on failure (the item stays the caller's). */
QN_EXPORT int ptrarray_append(ptrarray_t *a, void *item);
/* The item at index (from 0), or null when out of range. */
QN_EXPORT void *ptrarray_get(const ptrarray_t *a, size_t index);
/* The number of items; 0 for a null array. */
QN_EXPORT size_t ptrarray_size(const ptrarray_t *a);
/* Walk in order: first restarts, next advances; null at the end. */
QN_EXPORT void *ptrarray_first(ptrarray_t *a);
/* The next item of the walk, or null after the last. */
QN_EXPORT void *ptrarray_next(ptrarray_t *a);
/* Destroys every item with the destructor, then the array. */
QN_EXPORT void ptrarray_delete(ptrarray_t *a);

QN_END_DECLS

#endif
