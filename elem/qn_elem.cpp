// Element tree core: nodes, ownership, child lists, attributes and content.
#include <cerrno>
#include <cstring>

#include "quilan/elem.h"
#include "elem/elem_assert.h"
#include "elem/node.h"
#include "platform/pool_blocks.h"

namespace {

mempool_t *pool() { return mempool_default(); }

// Nodes with their texts up to this size keep them in the node's block.
constexpr size_t kEmbedMax = 256;

constexpr size_t round8(size_t n) { return (n + 7) & ~size_t(7); }

void node_free(qn_elem_t *e) { mempool_free(pool(), e); }

}  // namespace

namespace quilan::detail {

namespace {

// A node with its name and, when they fit, its content in the node's own
// block; texts that do not fit get blocks of their own.
qn_elem_t *node_make(const char *name, const char *content)
{
    using quilan::detail::block_embed;
    using quilan::detail::kEmbedHeader;
    const size_t nlen = name ? std::strlen(name) + 1 : 0;
    const size_t clen = content ? std::strlen(content) + 1 : 0;
    static_assert(sizeof(qn_elem_t) % 8 == 0, "texts after the node stay 8-aligned");
    size_t total = sizeof(qn_elem_t);
    const bool embed_name = name && total + kEmbedHeader + nlen <= kEmbedMax;
    if (embed_name)
        total += kEmbedHeader + round8(nlen);
    const bool embed_content = clen && total + kEmbedHeader + clen <= kEmbedMax;
    const size_t content_at = total;
    if (embed_content)
        total += kEmbedHeader + clen;

    auto *e = static_cast<qn_elem_t *>(mempool_alloc(pool(), total));
    if (!e)
        return nullptr;
    std::memset(e, 0, sizeof *e);
    char *block = reinterpret_cast<char *>(e);
    if (embed_name) {
        char *n = block_embed(block + sizeof *e, round8(nlen));
        std::memcpy(n, name, nlen);
        e->name = n;
    } else if (name && !(e->name = mempool_strdup(pool(), name))) {
        node_free(e);
        return nullptr;
    }
    if (embed_content) {
        char *text = block_embed(block + content_at, clen);
        std::memcpy(text, content, clen);
        e->contents = text;
    } else if (content && !(e->contents = mempool_strdup(pool(), content))) {
        qn_elem_free(e);
        return nullptr;
    }
    return e;
}

}  // namespace

qn_elem_t *node_new(const char *name, const char *content) { return node_make(name, content); }

}  // namespace quilan::detail

extern "C" {

qn_elem_t *qn_elem_new(const char *name)
{
    if (!name) {
        errno = EINVAL;
        return nullptr;
    }
    return quilan::detail::node_new(name, nullptr);
}

qn_elem_t *qn_elem_new_const_name(const char *name)
{
    if (!name) {
        errno = EINVAL;
        return nullptr;
    }
    qn_elem_t *e = quilan::detail::node_new(nullptr, nullptr);
    if (!e)
        return nullptr;
    e->name = name;
    e->name_is_const = 1;
    return e;
}

void qn_elem_free(qn_elem_t *e)
{
    if (!e)
        return;
    // Iterative, so that the depth of a tree costs no stack: the children of
    // each freed node go in front of the nodes still to free. e's siblings
    // are not part of its tree.
    // Pieces of an arena are counted per region and dropped together.
    quilan::detail::arena_drops drops;
    auto give_back = [&drops](void *p) {
        if (!drops.take(p))
            mempool_free(pool(), p);
    };
    e->next = nullptr;
    for (qn_elem_t *todo = e; todo;) {
        qn_elem_t *n = todo;
        todo = n->next;
        if (n->children) {
            n->lastchild->next = todo;
            todo = n->children;
        }
        if (n->name && !n->name_is_const)
            give_back(const_cast<char *>(n->name));
        if (n->attr)
            strtab_delete(n->attr);
        if (n->contents)
            give_back(n->contents);
        give_back(n);
    }
}

qn_elem_t *qn_child_add(qn_elem_t *t, qn_elem_t *c)
{
    // A node added to itself would own itself; refuse it like a null one.
    if (!t || !c || t == c) {
        errno = EINVAL;
        return nullptr;
    }
    QN_ELEM_ASSERT(c->next == nullptr, "0 == c->next");
    if (t->lastchild) {
        t->lastchild->next = c;
        c->next = nullptr;
        t->lastchild = c;
    } else {
        QN_ELEM_ASSERT(t->children == nullptr, "0 == t->children");
        t->children = c;
        t->lastchild = c;
        c->next = nullptr;
    }
    return c;
}

void qn_child_detach(qn_elem_t *parent, qn_elem_t *todetach)
{
    if (!parent || !todetach) {
        errno = EINVAL;
        return;
    }
    qn_elem_t *prev = nullptr;
    for (qn_elem_t *c = parent->children; c; prev = c, c = c->next) {
        if (c != todetach)
            continue;
        if (!prev) {
            if (c == parent->lastchild) {
                parent->children = nullptr;
                parent->lastchild = nullptr;
            } else {
                parent->children = c->next;
            }
        } else {
            prev->next = c->next;
            if (c == parent->lastchild)
                parent->lastchild = prev;
        }
        c->next = nullptr;
        return;
    }
}

void qn_child_reattach_all(qn_elem_t *parent, qn_elem_t *new_parent)
{
    if (!parent || !new_parent) {
        errno = EINVAL;
        return;
    }
    // Moving children onto their own parent leaves them where they are.
    if (!parent->children || parent == new_parent)
        return;
    if (!new_parent->children)
        new_parent->children = parent->children;
    else
        new_parent->lastchild->next = parent->children;
    new_parent->lastchild = parent->lastchild;
    parent->children = nullptr;
    parent->lastchild = nullptr;
}

qn_elem_t *qn_elem_child(const qn_elem_t *e, const char *name)
{
    if (!e || !name) {
        errno = EINVAL;
        return nullptr;
    }
    for (qn_elem_t *c = e->children; c; c = c->next) {
        if (c->name && std::strcmp(c->name, name) == 0)
            return c;
    }
    return nullptr;
}

bool_t qn_elem_has_children(const qn_elem_t *e)
{
    if (!e) {
        errno = EINVAL;
        return 0;
    }
    return e->children != nullptr;
}

bool_t qn_attr_set(qn_elem_t *e, const char *name, const char *value)
{
    if (!e || !name || !value) {
        errno = EINVAL;
        return 0;
    }
    if (!e->attr) {
        e->attr = strtab_new();
        if (!e->attr) {
            errno = ENOMEM;
            return 0;
        }
    }
    return strtab_add(e->attr, name, value) == 0;
}

const char *qn_attr_get(const qn_elem_t *e, const char *name)
{
    if (!e || !name) {
        errno = EINVAL;
        return nullptr;
    }
    return e->attr ? strtab_get(e->attr, name) : nullptr;
}

const char *qn_elem_get_name(const qn_elem_t *e)
{
    if (!e)
        return nullptr;
    return e->name ? e->name : "";
}

const char *qn_elem_get_content(const qn_elem_t *e)
{
    if (!e)
        return nullptr;
    return e->contents ? e->contents : "";
}

bool_t qn_elem_set_content(qn_elem_t *e, const char *value)
{
    if (!e || !value) {
        errno = EINVAL;
        return 0;
    }
    // Copy first: value may be the element's own content.
    char *copy = mempool_strdup(pool(), value);
    if (!copy) {
        errno = ENOMEM;
        return 0;
    }
    if (e->contents)
        mempool_free(pool(), e->contents);
    e->contents = copy;
    return 1;
}

qn_elem_iter_t qn_child_iterator(const qn_elem_t *e)
{
    qn_elem_iter_t it;
    it.next = e ? e->children : nullptr;
    return it;
}

qn_elem_t *qn_iterator_next(qn_elem_iter_t *it)
{
    QN_ELEM_ASSERT(it != nullptr, "0 != it");
    qn_elem_t *c = it->next;
    if (c)
        it->next = c->next;
    return c;
}

void qn_free(void *p)
{
    if (p)
        mempool_free(pool(), p);
}

}  // extern "C"
