// Hash table of items that carry their own text key: open addressing with
// linear probing over item pointers, grown at three-quarters load.
#include <cerrno>
#include <cstdint>
#include <cstring>

#include "platform/support.h"

struct hashtab {
    void **slots;
    size_t cap;  // power of two
    size_t count;
    // Byte offset in an item of the pointer to its key, not of the key's characters.
    size_t key_offset;
    hashtab_hash_t hash;
    hashtab_compare_t compare;
    hashtab_destructor_t destructor;
};

namespace {

mempool_t *pool() { return mempool_default(); }

const void *item_key(const hashtab *h, const void *item)
{
    const char *field = static_cast<const char *>(item) + h->key_offset;
    const char *key;
    std::memcpy(&key, field, sizeof key);
    return key;
}

size_t home_slot(const hashtab *h, const void *key, size_t cap)
{
    unsigned long v = h->hash(key);
    v ^= v >> 17;
    return static_cast<size_t>(v * 0x9E3779B97F4A7C15ull) & (cap - 1);
}

// Slot of key, or cap when missing.
size_t find_slot(const hashtab *h, const void *key)
{
    size_t mask = h->cap - 1;
    for (size_t i = home_slot(h, key, h->cap); h->slots[i]; i = (i + 1) & mask)
        if (h->compare(item_key(h, h->slots[i]), key) == 0)
            return i;
    return h->cap;
}

void place(hashtab *h, void **slots, size_t cap, void *item)
{
    size_t mask = cap - 1;
    size_t i = home_slot(h, item_key(h, item), cap);
    while (slots[i])
        i = (i + 1) & mask;
    slots[i] = item;
}

bool grow(hashtab *h)
{
    size_t cap = h->cap * 2;
    auto **slots = static_cast<void **>(mempool_zalloc(pool(), cap * sizeof(void *)));
    if (!slots)
        return false;
    for (size_t i = 0; i < h->cap; ++i)
        if (h->slots[i])
            place(h, slots, cap, h->slots[i]);
    mempool_free(pool(), h->slots);
    h->slots = slots;
    h->cap = cap;
    return true;
}

}  // namespace

extern "C" {

hashtab_t *hashtab_new(size_t key_offset, size_t size_hint, hashtab_hash_t hash,
                       hashtab_compare_t compare, hashtab_destructor_t destructor)
{
    if (!hash || !compare) {
        errno = EINVAL;
        return nullptr;
    }
    size_t cap = 8;
    while (cap < size_hint + size_hint / 3 + 1 && cap < (SIZE_MAX >> 4))
        cap *= 2;
    auto *h = static_cast<hashtab *>(mempool_zalloc(pool(), sizeof(hashtab)));
    if (!h)
        return nullptr;
    h->slots = static_cast<void **>(mempool_zalloc(pool(), cap * sizeof(void *)));
    if (!h->slots) {
        mempool_free(pool(), h);
        return nullptr;
    }
    h->cap = cap;
    h->key_offset = key_offset;
    h->hash = hash;
    h->compare = compare;
    h->destructor = destructor;
    return h;
}

int hashtab_add(hashtab_t *h, void *item)
{
    if (!h || !item || !item_key(h, item)) {
        errno = EINVAL;
        return HASHTAB_MISSING;
    }
    if (find_slot(h, item_key(h, item)) != h->cap)
        return HASHTAB_EXISTS;
    if ((h->count + 1) * 4 > h->cap * 3 && !grow(h))
        return HASHTAB_NOMEM;
    place(h, h->slots, h->cap, item);
    ++h->count;
    return HASHTAB_OK;
}

void *hashtab_get(hashtab_t *h, const void *key)
{
    if (!h || !key)
        return nullptr;
    size_t i = find_slot(h, key);
    return i == h->cap ? nullptr : h->slots[i];
}

int hashtab_remove(hashtab_t *h, const void *key)
{
    if (!h || !key)
        return HASHTAB_MISSING;
    size_t i = find_slot(h, key);
    if (i == h->cap)
        return HASHTAB_MISSING;
    void *item = h->slots[i];
    h->slots[i] = nullptr;
    --h->count;
    // Backward-shift the rest of the probe run so that lookups still reach it.
    size_t mask = h->cap - 1;
    for (size_t j = (i + 1) & mask; h->slots[j]; j = (j + 1) & mask) {
        size_t home = home_slot(h, item_key(h, h->slots[j]), h->cap);
        bool movable = (j > i) ? (home <= i || home > j) : (home <= i && home > j);
        if (movable) {
            h->slots[i] = h->slots[j];
            h->slots[j] = nullptr;
            i = j;
        }
    }
    if (h->destructor)
        h->destructor(item);
    return HASHTAB_OK;
}

void hashtab_delete(hashtab_t *h)
{
    if (!h)
        return;
    if (h->destructor)
        for (size_t i = 0; i < h->cap; ++i)
            if (h->slots[i])
                h->destructor(h->slots[i]);
    mempool_free(pool(), h->slots);
    mempool_free(pool(), h);
}

unsigned long hashtab_string_hash(const void *key)
{
    uint64_t v = 14695981039346656037ull;
    for (const unsigned char *p = static_cast<const unsigned char *>(key); *p; ++p) {
        v ^= *p;
        v *= 1099511628211ull;
    }
    return static_cast<unsigned long>(v);
}

int hashtab_string_compare(const void *a, const void *b)
{
    return std::strcmp(static_cast<const char *>(a), static_cast<const char *>(b));
}

}  // extern "C"
