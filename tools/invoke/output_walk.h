// What the JSON and text writers share while they walk a result tree: the
// attributes of an element and its children grouped by name.
#ifndef QN_INVOKE_OUTPUT_WALK_H
#define QN_INVOKE_OUTPUT_WALK_H

#include <cstdio>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "quilan/quilan.h"

namespace invoke {

inline std::string_view elem_name(const qn_elem_t *e) { return e->name ? e->name : ""; }
inline std::string_view elem_text(const qn_elem_t *e) { return e->contents ? e->contents : ""; }

// Calls fn(name, value) for each attribute with a value, in table order.
template <typename Fn> void each_attribute(const qn_elem_t *e, Fn fn)
{
    if (!e->attr)
        return;
    for (const char *k = strtab_first(e->attr); k; k = strtab_next(e->attr))
        if (const char *v = strtab_get(e->attr, k))
            fn(k, v);
}

// The children of an element by name, in order of first appearance, each
// name with its children in document order. Children of one name usually
// follow each other: then only the names and counts are kept, and the
// children are taken from the list as they come.
class child_groups {
public:
    explicit child_groups(const qn_elem_t *e) : next_(e->children)
    {
        std::unordered_map<std::string_view, size_t> index;
        std::string_view last;
        for (const qn_elem_t *c = e->children; c; c = c->next) {
            auto [it, fresh] = index.emplace(elem_name(c), groups_.size());
            if (fresh)
                groups_.push_back({elem_name(c), 0, {}});
            else if (elem_name(c) != last)
                contiguous_ = false;
            groups_[it->second].count++;
            last = elem_name(c);
        }
        if (!contiguous_)
            for (const qn_elem_t *c = e->children; c; c = c->next)
                groups_[index[elem_name(c)]].members.push_back(c);
    }

    size_t size() const { return groups_.size(); }
    std::string_view name(size_t g) const { return groups_[g].name; }
    size_t count(size_t g) const { return groups_[g].count; }
    // The i-th child of group g; groups are visited in order, and the
    // children of each in order.
    const qn_elem_t *member(size_t g, size_t i)
    {
        if (!contiguous_)
            return groups_[g].members[i];
        const qn_elem_t *c = next_;
        next_ = next_->next;
        return c;
    }

private:
    struct group {
        std::string_view name;
        size_t count;
        std::vector<const qn_elem_t *> members;  // only when not contiguous
    };
    std::vector<group> groups_;
    bool contiguous_ = true;
    const qn_elem_t *next_;
};

}  // namespace invoke

#endif
