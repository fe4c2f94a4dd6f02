// Walks over element trees without recursion, so that a tree of any depth
// costs pool memory (or none) instead of machine stack.
#ifndef QUILAN_ELEM_TREE_WALK_H
#define QUILAN_ELEM_TREE_WALK_H

#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <type_traits>

#include "quilan/elem.h"

namespace quilan::detail {

// The open elements of a walk, innermost on top. The first Inline frames
// live in the object itself, so shallow trees allocate nothing; deeper ones
// move to a default-pool block that doubles as it fills.
template <typename Frame, size_t Inline = 32> class walk_stack {
    static_assert(std::is_trivially_copyable<Frame>::value, "frames are copied as bytes");

public:
    walk_stack() = default;
    walk_stack(const walk_stack &) = delete;
    walk_stack &operator=(const walk_stack &) = delete;
    ~walk_stack()
    {
        if (frames_ != inline_)
            mempool_free(mempool_default(), frames_);
    }

    bool empty() const { return depth_ == 0; }

    // False with errno ENOMEM when no room could be made; nothing changes then.
    bool push(const Frame &f)
    {
        if (__builtin_expect(depth_ == cap_, 0) && !grow())
            return false;
        frames_[depth_++] = f;
        return true;
    }

    // The innermost frame, taken off; the stack must not be empty.
    Frame pop() { return frames_[--depth_]; }

private:
    bool grow()
    {
        if (cap_ > SIZE_MAX / 2 / sizeof(Frame)) {
            errno = ENOMEM;
            return false;
        }
        const size_t bytes = cap_ * 2 * sizeof(Frame);
        void *p;
        if (frames_ == inline_) {
            p = mempool_alloc(mempool_default(), bytes);
            if (p)
                std::memcpy(p, inline_, sizeof inline_);
        } else {
            p = mempool_realloc(mempool_default(), frames_, bytes);
        }
        if (!p)
            return false;
        frames_ = static_cast<Frame *>(p);
        cap_ *= 2;
        return true;
    }

    Frame inline_[Inline];
    Frame *frames_ = inline_;
    size_t depth_ = 0;
    size_t cap_ = Inline;
};

// Calls visit(e) for every element of the tree under root in document order,
// root first, until visit returns false; true when it never did. Needs no
// memory: while the walk is inside an element, the next link of that
// element's last child points back to it (a sibling link never does, since a
// sibling's lastchild is never that child), and every such link is null
// again when the walk returns. visit may change names, contents and
// attributes but not the links, and nobody else may use the tree meanwhile.
template <typename Visit> bool walk_threaded(qn_elem_t *root, Visit &&visit)
{
    qn_elem_t *e = root;
    for (;;) {
        if (!visit(e))
            break;
        if (e->children) {
            e->lastchild->next = e;
            e = e->children;
            continue;
        }
        // Up past every element that e ends, then on to the next sibling.
        while (e != root) {
            qn_elem_t *n = e->next;
            if (n->lastchild != e) {
                e = n;
                break;
            }
            e->next = nullptr;
            e = n;
        }
        if (e == root)
            return true;
    }
    // Stopped early: undo the links that still point back, up to the root.
    while (e != root) {
        qn_elem_t *n = e->next;
        if (n->lastchild == e)
            e->next = nullptr;
        e = n;
    }
    return false;
}

}  // namespace quilan::detail

#endif
