// Copies of trees, children made from Python values, the JSON mapping of a
// tree, and parsing a document into a tree.
#include <climits>
#include <cstring>
#include <utility>
#include <vector>

#include "element.h"
#include "errors.h"
#include "quilan/reply.h"
#include "text.h"
#include "tools/common/xml_text.h"
#include "tools/invoke/output_walk.h"

namespace qn_py {

namespace {

qn_elem_t *copy_node(const qn_elem_t *e)
{
    qn_elem_t *c = qn_elem_new(qn_elem_get_name(e));
    if (!c)
        return nullptr;
    bool ok = !e->contents || qn_elem_set_content(c, e->contents);
    if (ok && e->attr)
        for (const char *k = strtab_first(e->attr); ok && k; k = strtab_next(e->attr))
            if (const char *v = strtab_get(e->attr, k))
                ok = qn_attr_set(c, k, v);
    if (!ok) {
        qn_elem_free(c);
        return nullptr;
    }
    return c;
}

qn_elem_t *attach(qn_elem_t *parent, qn_elem_t *child)
{
    if (!child)
        raise_no_memory();
    qn_child_add(parent, child);
    return child;
}

bool is_element(py::handle v) { return py::isinstance<Element>(v); }

qn_elem_t *add_scalar(qn_elem_t *parent, const char *name, py::handle value)
{
    qn_elem_t *c = nullptr;
    if (value.is_none()) {
        c = qn_elem_new(name);
        return attach(parent, c);
    }
    if (PyBool_Check(value.ptr())) {
        c = qn_child_add_bool(parent, name, value.ptr() == Py_True);
    } else if (PyLong_Check(value.ptr())) {
        int overflow = 0;
        const long long n = PyLong_AsLongLongAndOverflow(value.ptr(), &overflow);
        if (overflow)
            c = qn_child_add_string(parent, name, c_text(py::str(value)).get());
        else
            c = qn_child_add_int64(parent, name, n);
    } else if (PyFloat_Check(value.ptr())) {
        c = qn_child_add_string(parent, name, c_text(py::repr(value)).get());
    } else if (PyUnicode_Check(value.ptr()) || PyBytes_Check(value.ptr())) {
        c = qn_child_add_string(parent, name, c_text(value).get());
    } else if (is_element(value)) {
        qn_elem_t *holder = attach(parent, qn_elem_new(name));
        attach(holder, copy_tree(value.cast<const Element &>().node()));
        return holder;
    } else {
        throw py::type_error(std::string("cannot send a value of type ") +
                             Py_TYPE(value.ptr())->tp_name + " (input " + name + ")");
    }
    if (!c)
        raise_no_memory();
    return c;
}

py::dict json_value(const qn_elem_t *e)
{
    py::dict d;
    invoke::each_attribute(e, [&](const char *k, const char *v) {
        d[to_str(std::string("@") + k)] = to_str(qn_tools::xml_unescape(v));
    });
    const std::string_view text = invoke::elem_text(e);
    if (!text.empty() || !e->children)
        d["#text"] = to_str(text);
    invoke::child_groups groups(e);
    for (size_t g = 0; g < groups.size(); ++g) {
        py::list members;
        for (size_t i = 0; i < groups.count(g); ++i)
            members.append(json_value(groups.member(g, i)));
        d[to_str(groups.name(g))] = std::move(members);
    }
    return d;
}

}  // namespace

qn_elem_t *copy_tree(const qn_elem_t *e)
{
    qn_elem_t *root = copy_node(e);
    if (!root)
        raise_no_memory();
    // Copied parents whose children are still to copy.
    std::vector<std::pair<const qn_elem_t *, qn_elem_t *>> todo{{e, root}};
    while (!todo.empty()) {
        auto [from, to] = todo.back();
        todo.pop_back();
        for (const qn_elem_t *c = from->children; c; c = c->next) {
            qn_elem_t *cc = copy_node(c);
            if (!cc) {
                qn_elem_free(root);
                raise_no_memory();
            }
            qn_child_add(to, cc);
            todo.emplace_back(c, cc);
        }
    }
    return root;
}

qn_elem_t *add_value(qn_elem_t *parent, const char *name, py::handle value)
{
    if (!PyList_Check(value.ptr()) && !PyTuple_Check(value.ptr()))
        return add_scalar(parent, name, value);
    py::sequence items = py::reinterpret_borrow<py::sequence>(value);
    size_t elements = 0;
    for (py::handle item : items) {
        if (PyList_Check(item.ptr()) || PyTuple_Check(item.ptr()))
            throw py::type_error(std::string("a list inside a list (input ") + name + ")");
        elements += is_element(item);
    }
    if (elements > 0 && elements != items.size())
        throw py::type_error(std::string("a list of elements and other values (input ") + name +
                             ")");
    if (elements > 0) {
        qn_elem_t *holder = attach(parent, qn_elem_new(name));
        for (py::handle item : items)
            attach(holder, copy_tree(item.cast<const Element &>().node()));
        return holder;
    }
    qn_elem_t *last = nullptr;
    for (py::handle item : items)
        last = add_scalar(parent, name, item);
    return last;
}

py::dict to_dict(const qn_elem_t *e)
{
    py::dict d;
    d[to_str(invoke::elem_name(e))] = json_value(e);
    return d;
}

Element parse_document(py::handle text)
{
    c_text t(text);
    xml_ctx *ctx = xml_create();
    if (!ctx)
        raise_no_memory();
    int ok;
    {
        py::gil_scoped_release unlocked;
        ok = xml_parse_string(t.get(), ctx);
    }
    qn_elem_t *root = ctx->elemStack ? ctx->elemStack[0].elem : nullptr;
    std::string error = ctx->parse_error ? ctx->parse_error : "";
    const bool no_memory = !ok || ctx->no_memory;
    if (no_memory || !error.empty() || !root) {
        xml_release(ctx);
        if (no_memory)
            raise_no_memory();
        raise_parse_error(error.empty() ? "no element in the document" : error);
    }
    ctx->elemStack[0].elem = nullptr;
    xml_release(ctx);
    return Element::adopt(root);
}

}  // namespace qn_py
