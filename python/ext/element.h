// Python elements over the library's element trees. A tree stays in the
// library's own nodes; an Element is a node of it together with a shared
// owner of the whole tree, so a child keeps its tree alive and the tree is
// freed when the last Element of it goes.
#ifndef QN_PY_ELEMENT_H
#define QN_PY_ELEMENT_H

#include <pybind11/pybind11.h>

#include <atomic>
#include <memory>

#include "quilan/elem.h"

namespace qn_py {

namespace py = pybind11;

// One tree. An owning tree frees its root at its end. A borrowed tree (the
// call and result elements a server handler gets) is the framework's and
// goes invalid when the handler returns. A root appended under another
// tree forwards to that tree, which then holds the node.
class Tree {
public:
    Tree(qn_elem_t *root, bool owns) : root_(root), owns_(owns) {}
    ~Tree()
    {
        if (owns_ && !into_)
            qn_elem_free(root_);
    }
    Tree(const Tree &) = delete;
    Tree &operator=(const Tree &) = delete;

    qn_elem_t *root() const { return root_; }
    // The tree that holds the nodes now.
    Tree &holder()
    {
        Tree *t = this;
        while (t->into_)
            t = t->into_.get();
        return *t;
    }
    bool valid() { return holder().valid_; }
    void invalidate() { valid_ = false; }
    // This tree's root now belongs to `into`.
    void merge_into(std::shared_ptr<Tree> into) { into_ = std::move(into); }
    bool merged() const { return into_ != nullptr; }
    bool owns() const { return owns_; }
    // Library calls reading the tree without the interpreter lock.
    std::atomic<int> readers{0};

private:
    qn_elem_t *root_;
    bool owns_;
    bool valid_ = true;
    std::shared_ptr<Tree> into_;
};

// A node and its tree.
class Element {
public:
    Element(std::shared_ptr<Tree> tree, qn_elem_t *node) : tree_(std::move(tree)), node_(node) {}
    // A new tree of its own for an element the caller owns.
    static Element adopt(qn_elem_t *root);

    // The node; ValueError when its tree went invalid.
    qn_elem_t *node() const;
    // As node(), for a change: also RuntimeError while a call reads the tree.
    qn_elem_t *node_for_change() const;
    const std::shared_ptr<Tree> &tree() const { return tree_; }
    // Whether this node is the root of a tree of its own, which may move.
    bool is_own_root() const { return tree_->owns() && !tree_->merged() && tree_->root() == node_; }

private:
    std::shared_ptr<Tree> tree_;
    qn_elem_t *node_;
};

// Keeps a tree marked as read by a library call while the call runs
// without the interpreter lock.
class tree_reading {
public:
    explicit tree_reading(const Element &e) : tree_(&e.tree()->holder()) { ++tree_->readers; }
    ~tree_reading() { --tree_->readers; }
    tree_reading(const tree_reading &) = delete;
    tree_reading &operator=(const tree_reading &) = delete;

private:
    Tree *tree_;
};

// A deep copy of the node's subtree, owned by the caller; throws
// MemoryError.
qn_elem_t *copy_tree(const qn_elem_t *e);

// Adds a child named name holding value (str, bytes, bool, int, float,
// Element (a copy of it, inside the child), None (no content)); a list or
// tuple of Elements goes into one child, one of other values repeats the
// child for each. The new child (the last one for a repeat).
qn_elem_t *add_value(qn_elem_t *parent, const char *name, py::handle value);

// The tree parsed from an XML document (str or bytes); quilan.ParseError
// when it does not parse or holds no element.
Element parse_document(py::handle text);

// The JSON mapping of quilan-invoke --format json: {name: value}.
py::dict to_dict(const qn_elem_t *e);

void register_element(py::module_ &m);

}  // namespace qn_py

#endif
