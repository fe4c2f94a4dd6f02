#include "tree_bytes.h"

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <pugixml.hpp>
#include <unordered_set>
#include <vector>

#include "platform/pool_arena.h"
#include "platform/pool_blocks.h"
#include "platform/pool_regions.h"
#include "platform/support.h"

namespace bench {
namespace {

struct counter {
    std::unordered_set<uintptr_t> regions;
    size_t pool = 0;
    // One piece of the tree: a pool block, a text inside its node's block
    // (host), or a piece of an arena region.
    void add(const void *p, const void *host = nullptr)
    {
        using namespace quilan::detail;
        if (arena_holds(p)) {
            regions.insert(reinterpret_cast<uintptr_t>(p) & ~uintptr_t(kRegion - 1));
            return;
        }
        const char *h = static_cast<const char *>(host);
        const char *at = static_cast<const char *>(p);
        if (h && at > h && at < h + block_size(h))
            return;
        pool += block_size(p) + 8;
    }
};

size_t g_pugi_live = 0;

void *pugi_alloc(size_t n)
{
    auto *p = static_cast<size_t *>(std::malloc(n + 16));
    if (!p)
        return nullptr;
    *p = n;
    g_pugi_live += n;
    return reinterpret_cast<char *>(p) + 16;
}

void pugi_free(void *q)
{
    if (!q)
        return;
    auto *p = reinterpret_cast<size_t *>(static_cast<char *>(q) - 16);
    g_pugi_live -= *p;
    std::free(p);
}

}  // namespace

size_t tree_bytes(const qn_elem_t *root, size_t *payload)
{
    counter c;
    std::vector<const qn_elem_t *> todo{root};
    while (!todo.empty()) {
        const qn_elem_t *e = todo.back();
        todo.pop_back();
        c.add(e);
        *payload += sizeof *e;
        if (e->name && !e->name_is_const) {
            c.add(e->name, e);
            *payload += std::strlen(e->name) + 1;
        }
        if (e->contents) {
            c.add(e->contents, e);
            *payload += std::strlen(e->contents) + 1;
        }
        if (e->attr) {
            c.add(e->attr);
            size_t pos = 0;
            const char *v;
            for (const char *k; (k = strtab_next_pair(e->attr, &pos, &v));) {
                c.add(k);
                *payload += std::strlen(k) + (v ? std::strlen(v) : 0) + 2;
            }
        }
        for (const qn_elem_t *ch = e->children; ch; ch = ch->next)
            todo.push_back(ch);
    }
    return c.pool + c.regions.size() * quilan::detail::kRegion;
}

void pugi_count_memory() { pugi::set_memory_management_functions(pugi_alloc, pugi_free); }

size_t pugi_bytes() { return g_pugi_live; }

}  // namespace bench
