// A lean tree builder of the benchmark's own: the XML library's push parser
// with a handler of the reply parser's first (non-namespace) form that
// builds a whole tree (a node per element with parent, child and sibling
// links, a copy of every name, text and attribute) in memory taken from
// blocks kept in the process. It shows what a tree costs over the floor on
// this machine, so the reply parser's distance to it is measured.
#ifndef QUILAN_BENCH_LEAN_TREE_H
#define QUILAN_BENCH_LEAN_TREE_H

#include <cstddef>
#include <string>
#include <vector>

namespace bench {

struct lean_node {
    const char *name;
    const char *const *attrs;  // name, value, ..., null; null without attributes
    char *text;                // the element's own text, or null
    size_t text_len;
    lean_node *parent, *first, *last, *next;
};

class lean_tree {
public:
    // from_pool: every node, name, text and attribute list is a block of
    // the library's default pool instead (given back by release()), which
    // shows what the pool costs a tree of the same shape.
    explicit lean_tree(bool from_pool = false);
    ~lean_tree();
    lean_tree(const lean_tree &) = delete;
    lean_tree &operator=(const lean_tree &) = delete;

    // Parses doc pushed in pieces of `piece` bytes; the tree of the last
    // parse stays until the next one reuses its blocks.
    void parse(const std::string &doc, size_t piece);
    // Gives the pool blocks of the last parse back (from_pool only).
    void release();
    const lean_node *root() const { return root_; }
    size_t nodes() const { return nodes_; }

    void *take(size_t n);
    char *copy(const char *s, size_t n);
    void start(const char *name, const char **atts);
    void end();
    void text(const char *s, size_t n);

private:
    bool from_pool_;
    std::vector<void *> pool_blocks_;
    std::vector<char *> blocks_;
    size_t block_ = 0;  // index of the block being carved
    char *at_ = nullptr;
    size_t left_ = 0;
    lean_node *root_ = nullptr;
    lean_node *open_ = nullptr;
    size_t nodes_ = 0;
};

}  // namespace bench

#endif
