// Pointer array: items in append order with an optional item destructor.
#include <cerrno>

#include "platform/support.h"

// Keeps caller-supplied pointers in append order in one growable block from the default pool.
// Iteration state lives in the array itself, so ptrarray_first rewinds the shared cursor and a
// nested pass would disturb the outer one.
struct ptrarray {
    void **items;
    size_t count;
    size_t cap;
    size_t cursor;  // position of the item ptrarray_next returns
    ptrarray_destructor_t destructor;
};

extern "C" {

ptrarray_t *ptrarray_new(ptrarray_destructor_t destructor)
{
    auto *a = static_cast<ptrarray *>(mempool_zalloc(mempool_default(), sizeof(ptrarray)));
    if (a)
        a->destructor = destructor;
    return a;
}

int ptrarray_append(ptrarray_t *a, void *item)
{
    if (!a) {
        errno = EINVAL;
        return -1;
    }
    if (a->count == a->cap) {
        // Zeroed fields make the first append ask for 8 slots; the 9th item doubles that to 16.
        size_t cap = a->cap ? a->cap * 2 : 8;
        auto *items = static_cast<void **>(
            mempool_realloc(mempool_default(), a->items, cap * sizeof(void *)));
        // Fields change only after success, so a failed append leaves count and cap as they were.
        if (!items)
            return -1;
        a->items = items;
        a->cap = cap;
    }
    a->items[a->count++] = item;
    return 0;
}

void *ptrarray_get(const ptrarray_t *a, size_t index)
{
    return (a && index < a->count) ? a->items[index] : nullptr;
}

size_t ptrarray_size(const ptrarray_t *a) { return a ? a->count : 0; }

void *ptrarray_first(ptrarray_t *a)
{
    if (!a)
        return nullptr;
    a->cursor = 0;
    return ptrarray_next(a);
}

void *ptrarray_next(ptrarray_t *a)
{
    // A stored null item reads the same as the end.
    if (!a || a->cursor >= a->count)
        return nullptr;
    return a->items[a->cursor++];
}

void ptrarray_delete(ptrarray_t *a)
{
    if (!a)
        return;
    // Items go first, while the block listing them still exists.
    if (a->destructor)
        for (size_t i = 0; i < a->count; ++i)
            a->destructor(a->items[i]);
    mempool_free(mempool_default(), a->items);
    mempool_free(mempool_default(), a);
}

}  // extern "C"
