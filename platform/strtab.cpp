// String table: text keys to owned text values (or borrowed pointers), kept
// in insertion order. The first few entries live inside the table itself and
// are searched linearly; a hash index over entry positions is added once the
// table grows, so large tables stay linear-time to build.
#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "platform/pool_blocks.h"
#include "platform/support.h"
#include "platform/text.h"

namespace quilan::detail {
namespace {

// Maps text keys to values through an array of entries in insertion order, with an optional hash
// index that holds positions in that array. Adding goes through add_entry, which replaces the
// value of a known key in place and otherwise appends. Reading goes through find, which probes the
// index if there is one and scans the array if not. An added key gets a block of its own, so key
// pointers stay valid when the array grows, until the entry is removed or the table deleted.
// Removal shifts later entries down, after which the index must be filled again.
constexpr size_t kInlineEntries = 4;
// The index appears with the 17th entry and is kept even if removals bring the count below that
// again.
constexpr size_t kIndexFrom = 16;  // entries before a hash index is built

struct strtab_entry {
    char *key;  // owned; for an inline text also holds the value
    union {
        char *text;  // owned unless `inline_text`
        void *ptr;   // borrowed
    };
    char *annex;  // owned side text bound to the current value, or null
    bool is_ptr;
    bool inline_text;  // text shares the key's block
};

}  // namespace
}  // namespace quilan::detail

using namespace quilan::detail;

struct strtab {
    strtab_entry *items;
    size_t count;
    size_t cap;
    size_t cursor;     // position of the entry strtab_next returns
    uint32_t *index;   // positions + 1, 0 for an empty slot; null below kIndexFrom
    size_t index_cap;  // power of two
    bool nocase;
    strtab_entry inline_items[kInlineEntries];
};

namespace quilan::detail {
namespace {

mempool_t *pool() { return mempool_default(); }

size_t key_hash(const strtab *t, const char *key)
{
    uint64_t h = 14695981039346656037ull;
    for (const unsigned char *p = reinterpret_cast<const unsigned char *>(key); *p; ++p) {
        h ^= t->nocase ? text_fold(*p) : *p;
        h *= 1099511628211ull;
    }
    return static_cast<size_t>(h ^ (h >> 29));
}

bool key_equal(const strtab *t, const char *a, const char *b)
{
    return t->nocase ? text_equals_nocase(a, b) : std::strcmp(a, b) == 0;
}

void index_insert(uint32_t *index, size_t cap, size_t hash, size_t pos)
{
    size_t mask = cap - 1;
    size_t slot = hash & mask;
    while (index[slot])
        slot = (slot + 1) & mask;
    index[slot] = static_cast<uint32_t>(pos + 1);
}

void index_fill(strtab *t, uint32_t *index, size_t cap)
{
    std::memset(index, 0, cap * sizeof *index);
    for (size_t i = 0; i < t->count; ++i)
        index_insert(index, cap, key_hash(t, t->items[i].key), i);
}

// Position of key, or -1.
long find(const strtab *t, const char *key)
{
    if (t->index) {
        size_t mask = t->index_cap - 1;
        for (size_t slot = key_hash(t, key) & mask; t->index[slot]; slot = (slot + 1) & mask) {
            size_t pos = t->index[slot] - 1;
            if (key_equal(t, t->items[pos].key, key))
                return static_cast<long>(pos);
        }
        return -1;
    }
    for (size_t i = 0; i < t->count; ++i)
        if (key_equal(t, t->items[i].key, key))
            return static_cast<long>(i);
    return -1;
}

// Releases the value and the annex that belongs to it.
void free_value(strtab_entry &e)
{
    if (!e.is_ptr && !e.inline_text)
        mempool_free(pool(), e.text);
    mempool_free(pool(), e.annex);
    e.annex = nullptr;
}

// Room for one more entry; the table is unchanged on failure.
bool reserve_one(strtab *t)
{
    if (t->count < t->cap)
        return true;
    size_t cap = t->cap * 2;
    strtab_entry *items;
    if (t->items == t->inline_items) {
        items = static_cast<strtab_entry *>(mempool_alloc(pool(), cap * sizeof *items));
        if (!items)
            return false;
        std::memcpy(items, t->inline_items, t->count * sizeof *items);
    } else {
        items = static_cast<strtab_entry *>(mempool_realloc(pool(), t->items, cap * sizeof *items));
        if (!items)
            return false;
    }
    t->items = items;
    t->cap = cap;
    return true;
}

// A larger index when the table is about to hold `count` entries, built
// before anything is committed; null with *needed false when none is due.
uint32_t *grow_index(const strtab *t, size_t count, size_t *new_cap, bool *needed)
{
    *needed = count > kIndexFrom && count * 2 > t->index_cap;
    if (!*needed)
        return nullptr;
    size_t cap = 64;
    while (cap < count * 4)
        cap *= 2;
    *new_cap = cap;
    return static_cast<uint32_t *>(mempool_alloc(pool(), cap * sizeof(uint32_t)));
}

int add_entry(strtab *t, const char *key, const char *text, void *ptr, bool is_ptr)
{
    if (!t || !key || (!is_ptr && !text)) {
        errno = EINVAL;
        return -1;
    }
    long pos = find(t, key);
    if (pos >= 0) {
        strtab_entry &e = t->items[pos];
        char *copy = nullptr;
        if (!is_ptr && !(copy = mempool_strdup(pool(), text)))
            return -1;
        free_value(e);
        e.is_ptr = is_ptr;
        e.inline_text = false;
        if (is_ptr)
            e.ptr = ptr;
        else
            e.text = copy;
        return 0;
    }

    if (!reserve_one(t))
        return -1;
    size_t klen = std::strlen(key) + 1;
    size_t vlen = is_ptr ? 0 : std::strlen(text) + 1;
    char *block = static_cast<char *>(mempool_alloc(pool(), klen + vlen));
    if (!block)
        return -1;
    std::memcpy(block, key, klen);
    if (!is_ptr)
        std::memcpy(block + klen, text, vlen);

    size_t index_cap = 0;
    bool rebuild = false;
    uint32_t *index = grow_index(t, t->count + 1, &index_cap, &rebuild);
    if (rebuild && !index) {
        mempool_free(pool(), block);
        return -1;
    }

    strtab_entry &e = t->items[t->count];
    e.key = block;
    e.annex = nullptr;
    e.is_ptr = is_ptr;
    e.inline_text = !is_ptr;
    if (is_ptr)
        e.ptr = ptr;
    else
        e.text = block + klen;
    size_t hash_pos = t->count++;
    if (rebuild) {
        mempool_free(pool(), t->index);
        t->index = index;
        t->index_cap = index_cap;
        index_fill(t, t->index, t->index_cap);
    } else if (t->index) {
        index_insert(t->index, t->index_cap, key_hash(t, block), hash_pos);
    }
    return 0;
}

strtab *make_table(bool nocase)
{
    auto *t = static_cast<strtab *>(mempool_zalloc(pool(), sizeof(strtab)));
    if (!t)
        return nullptr;
    t->items = t->inline_items;
    t->cap = kInlineEntries;
    t->nocase = nocase;
    return t;
}

// Entry e holds key and value copied as "key\0value\0" to text, which
// the key owns.
void put_pair(strtab_entry &e, char *text, const char *key, size_t klen, const char *value,
              size_t vlen)
{
    std::memcpy(text, key, klen);
    std::memcpy(text + klen, value, vlen);
    e.key = text;
    e.text = text + klen;
    e.inline_text = true;
}

const strtab_entry *lookup(const strtab *t, const char *key)
{
    if (!t || !key)
        return nullptr;
    long pos = find(t, key);
    return pos < 0 ? nullptr : &t->items[pos];
}

}  // namespace
}  // namespace quilan::detail

extern "C" {

strtab_t *strtab_new(void) { return make_table(false); }

strtab_t *strtab_new_nocase(void) { return make_table(true); }

strtab_t *strtab_new_pairs(const char *const *keys, const char *const *values, size_t n)
{
    // One block: the table, then each pair as an embedded text "key\0value\0",
    // which its entry frees as a no-op; the table goes with the block.
    size_t klen[kInlineEntries], vlen[kInlineEntries];
    size_t total = (sizeof(strtab) + 7) & ~size_t(7);
    bool one_block = n <= kInlineEntries;
    for (size_t i = 0; one_block && i < n; ++i) {
        klen[i] = std::strlen(keys[i]) + 1;
        vlen[i] = std::strlen(values[i]) + 1;
        total += kEmbedHeader + ((klen[i] + vlen[i] + 7) & ~size_t(7));
        for (size_t j = 0; j < i; ++j)
            one_block = one_block && std::strcmp(keys[i], keys[j]) != 0;
    }
    if (one_block && total <= kEmbedHostMax) {
        auto *t = static_cast<strtab *>(mempool_alloc(pool(), total));
        if (t) {
            std::memset(t, 0, sizeof *t);
            t->items = t->inline_items;
            t->cap = kInlineEntries;
            char *at = reinterpret_cast<char *>(t) + ((sizeof(strtab) + 7) & ~size_t(7));
            for (size_t i = 0; i < n; ++i) {
                const size_t room = (klen[i] + vlen[i] + 7) & ~size_t(7);
                put_pair(t->items[i], block_embed(at, room), keys[i], klen[i], values[i], vlen[i]);
                at += kEmbedHeader + room;
            }
            t->count = n;
            return t;
        }
    }
    strtab *t = make_table(false);
    for (size_t i = 0; t && i < n; ++i) {
        if (add_entry(t, keys[i], values[i], nullptr, false) != 0) {
            strtab_delete(t);
            t = nullptr;
        }
    }
    return t;
}

// The table ends after its n-th entry: capacity n, so the first entry
// beyond moves the entries to a block of their own, and nothing past them
// is ever touched.
size_t strtab_placed_size(size_t n, size_t text_bytes)
{
    return offsetof(strtab, inline_items) + n * sizeof(strtab_entry) + text_bytes;
}

strtab_t *strtab_place_pairs(void *at, const char *const *keys, const size_t *klen,
                             const char *const *values, const size_t *vlen, size_t n)
{
    static_assert(STRTAB_PLACED_MAX == kInlineEntries, "placed entries are the inline ones");
    const size_t head = offsetof(strtab, inline_items) + n * sizeof(strtab_entry);
    std::memset(at, 0, head);
    auto *t = static_cast<strtab *>(at);
    t->items = t->inline_items;
    t->cap = n;
    char *text = static_cast<char *>(at) + head;
    for (size_t i = 0; i < n; ++i) {
        put_pair(t->items[i], text, keys[i], klen[i], values[i], vlen[i]);
        text += klen[i] + vlen[i];
    }
    t->count = n;
    return t;
}

int strtab_add(strtab_t *t, const char *key, const char *value)
{
    return add_entry(t, key, value, nullptr, false);
}

int strtab_add_num(strtab_t *t, const char *key, long value)
{
    char buf[32];
    std::snprintf(buf, sizeof buf, "%ld", value);
    return add_entry(t, key, buf, nullptr, false);
}

int strtab_add_ptr(strtab_t *t, const char *key, void *ptr)
{
    return add_entry(t, key, nullptr, ptr, true);
}

const char *strtab_get(const strtab_t *t, const char *key)
{
    const strtab_entry *e = lookup(t, key);
    return (e && !e->is_ptr) ? e->text : nullptr;
}

const char *strtab_get_default(const strtab_t *t, const char *key, const char *def)
{
    const char *v = strtab_get(t, key);
    return v ? v : def;
}

long strtab_get_num_default(const strtab_t *t, const char *key, long def)
{
    const char *v = strtab_get(t, key);
    if (!v)
        return def;
    char *end;
    int saved = errno;
    long n = std::strtol(v, &end, 10);
    errno = saved;
    return end == v ? def : n;
}

long strtab_get_num(const strtab_t *t, const char *key)
{
    return strtab_get_num_default(t, key, 0);
}

void *strtab_get_ptr(const strtab_t *t, const char *key)
{
    const strtab_entry *e = lookup(t, key);
    return (e && e->is_ptr) ? e->ptr : nullptr;
}

int strtab_remove(strtab_t *t, const char *key)
{
    if (!t || !key)
        return -1;
    long found = find(t, key);
    if (found < 0)
        return -1;
    size_t pos = static_cast<size_t>(found);
    strtab_entry &e = t->items[pos];
    free_value(e);
    mempool_free(pool(), e.key);
    std::memmove(&t->items[pos], &t->items[pos + 1], (t->count - pos - 1) * sizeof(strtab_entry));
    --t->count;
    if (t->cursor > pos)
        --t->cursor;
    if (t->index)
        index_fill(t, t->index, t->index_cap);
    return 0;
}

size_t strtab_size(const strtab_t *t) { return t ? t->count : 0; }

const char *strtab_first(strtab_t *t)
{
    if (!t)
        return nullptr;
    t->cursor = 0;
    return strtab_next(t);
}

const char *strtab_next(strtab_t *t)
{
    if (!t || t->cursor >= t->count)
        return nullptr;
    return t->items[t->cursor++].key;
}

const char *strtab_next_pair(const strtab_t *t, size_t *pos, const char **value)
{
    if (!t || *pos >= t->count)
        return nullptr;
    const strtab_entry &e = t->items[(*pos)++];
    *value = e.is_ptr ? nullptr : e.text;
    return e.key;
}

int strtab_adopt_annex(strtab_t *t, const char *key, char *annex)
{
    if (!t || !key || !annex) {
        errno = EINVAL;
        return -1;
    }
    long pos = find(t, key);
    if (pos < 0)
        return -1;
    strtab_entry &e = t->items[pos];
    if (e.annex != annex)
        mempool_free(pool(), e.annex);
    e.annex = annex;
    return 0;
}

const char *strtab_get_annex(const strtab_t *t, const char *key)
{
    const strtab_entry *e = lookup(t, key);
    return e ? e->annex : nullptr;
}

void strtab_delete(strtab_t *t)
{
    if (!t)
        return;
    for (size_t i = 0; i < t->count; ++i) {
        free_value(t->items[i]);
        mempool_free(pool(), t->items[i].key);
    }
    if (t->items != t->inline_items)
        mempool_free(pool(), t->items);
    mempool_free(pool(), t->index);
    mempool_free(pool(), t);
}

}  // extern "C"
