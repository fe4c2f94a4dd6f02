// Allocation of element nodes (see node_pool.h). Nodes freed on a thread
// join that thread's free list; a list grown past a bound, or left by an
// exiting thread, goes to a shared stack in batches, from which any thread
// takes before carving new blocks. Blocks are kept for the process's life.
#include "elem/node_pool.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include "platform/pool_seam.h"

#if defined(__SANITIZE_ADDRESS__)
#define QN_NODE_POOL_PLAIN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define QN_NODE_POOL_PLAIN 1
#endif
#endif

namespace quilan::elem {

#ifdef QN_NODE_POOL_PLAIN

qn_elem_t *node_alloc()
{
    auto *e = static_cast<qn_elem_t *>(mempool_zalloc(mempool_default(), sizeof(qn_elem_t)));
    if (!e)
        errno = ENOMEM;
    return e;
}

void node_free(qn_elem_t *e) { mempool_free(mempool_default(), e); }

#else

namespace {

struct free_node {
    free_node *next;
};

static_assert(sizeof(qn_elem_t) >= sizeof(free_node), "a node holds a link");

constexpr size_t kCarve = 256;       // nodes per carved block
constexpr size_t kBatch = 4096;      // nodes per batch moved to the shared stack
constexpr size_t kLocalMax = 2 * kBatch;

struct batch {
    free_node *head;
    batch *next;
};

// Batches of free nodes any thread may take; each batch heads a list of
// up to kBatch nodes (the batch record lives in its first node).
std::mutex g_shared_lock;
batch *g_shared = nullptr;

void share(free_node *head)
{
    auto *b = reinterpret_cast<batch *>(head);
    b->head = head->next;  // the first node carries the record
    std::lock_guard<std::mutex> guard(g_shared_lock);
    b->next = g_shared;
    g_shared = b;
}

// The per-thread list is a plain struct without a destructor, so that its
// storage stays valid for the whole of the thread's exit; a separate
// thread-local object hands the list to the other threads when the thread
// ends and marks it dead. Nodes freed after that (by later thread-local or
// static destructors) go straight to the shared stack.
struct local_list {
    free_node *head;
    size_t count;
    char *carve;  // unused part of the last carved block
    size_t carve_left;
    void *flush_token;  // set once the exit hand-over is registered
    bool dead;          // the exit hand-over has run

    // Moves kBatch nodes to the shared stack.
    void spill()
    {
        free_node *first = head;
        free_node *last = head;
        for (size_t n = 1; n < kBatch; ++n)
            last = last->next;
        head = last->next;
        last->next = nullptr;
        count -= kBatch;
        share(first);
    }

    bool refill()
    {
        {
            std::lock_guard<std::mutex> guard(g_shared_lock);
            if (batch *b = g_shared) {
                g_shared = b->next;
                free_node *list = b->head;
                auto *self = reinterpret_cast<free_node *>(b);
                self->next = list;
                head = self;
                size_t n = 0;
                for (free_node *p = head; p; p = p->next)
                    ++n;
                count = n;
                return true;
            }
        }
        auto *block = static_cast<char *>(std::malloc(kCarve * sizeof(qn_elem_t)));
        if (!block)
            return false;
        carve = block;
        carve_left = kCarve;
        return true;
    }
};

thread_local local_list t_free;  // zero-initialised, never destroyed

struct list_flush {
    ~list_flush()
    {
        local_list &l = t_free;
        // Hand what is left to the other threads, whole batches or not.
        while (l.head) {
            free_node *first = l.head;
            free_node *last = l.head;
            for (size_t n = 1; n < kBatch && last->next; ++n)
                last = last->next;
            l.head = last->next;
            last->next = nullptr;
            share(first);
        }
        l.count = 0;
        l.dead = true;
    }
};

thread_local list_flush t_flush;

// The thread's list, with its exit hand-over registered on first use.
inline local_list &thread_list()
{
    local_list &l = t_free;
    if (!l.flush_token && !l.dead)
        l.flush_token = &t_flush;  // constructs t_flush, registering its destructor
    return l;
}

}  // namespace

qn_elem_t *node_alloc()
{
    if (quilan::detail::pool_charge_allocation()) {
        errno = ENOMEM;
        return nullptr;
    }
    local_list &l = thread_list();
    void *slot;
    if (l.head) {
        slot = l.head;
        l.head = l.head->next;
        --l.count;
    } else {
        if (l.carve_left == 0 && !l.refill()) {
            errno = ENOMEM;
            return nullptr;
        }
        if (l.head) {
            slot = l.head;
            l.head = l.head->next;
            --l.count;
        } else {
            slot = l.carve;
            l.carve += sizeof(qn_elem_t);
            --l.carve_left;
        }
    }
    std::memset(slot, 0, sizeof(qn_elem_t));
    return static_cast<qn_elem_t *>(slot);
}

void node_free(qn_elem_t *e)
{
    if (!e)
        return;
    local_list &l = thread_list();
    auto *n = reinterpret_cast<free_node *>(e);
    if (l.dead) {
        n->next = nullptr;
        share(n);
        return;
    }
    n->next = l.head;
    l.head = n;
    if (++l.count > kLocalMax)
        l.spill();
}

#endif

}  // namespace quilan::elem
