// quilan.Element: reading, building and writing elements, their attribute
// mapping and the iteration over their children.
#include "element.h"

#include <string>

#include "errors.h"
#include "quilan/reply.h"
#include "text.h"
#include "tools/common/xml_text.h"

namespace qn_py {

namespace {

// A child by index; IndexError outside the children.
qn_elem_t *child_at(const qn_elem_t *e, Py_ssize_t i)
{
    Py_ssize_t n = 0;
    if (i < 0) {
        for (const qn_elem_t *c = e->children; c; c = c->next)
            ++n;
        i += n;
    }
    if (i >= 0)
        for (qn_elem_t *c = e->children; c; c = c->next)
            if (i-- == 0)
                return c;
    throw py::index_error("child index out of range");
}

Py_ssize_t child_count(const qn_elem_t *e)
{
    Py_ssize_t n = 0;
    for (const qn_elem_t *c = e->children; c; c = c->next)
        ++n;
    return n;
}

// The attribute table as a mapping of plain texts; values are stored
// XML-escaped, as the writer sends them as they are.
class Attributes {
public:
    explicit Attributes(Element e) : e_(std::move(e)) {}

    py::object get(const std::string &key, py::object deflt) const
    {
        const char *v = qn_attr_get(e_.node(), key.c_str());
        return v ? py::object(to_str(qn_tools::xml_unescape(v))) : deflt;
    }
    py::str getitem(const std::string &key) const
    {
        py::object v = get(key, py::none());
        if (v.is_none())
            throw py::key_error(key);
        return v;
    }
    void setitem(const std::string &key, py::handle value)
    {
        qn_elem_t *n = e_.node_for_change();
        c_text text(value);
        if (key.empty())
            throw py::value_error("an attribute needs a name");
        if (!qn_attr_set(n, key.c_str(), qn_tools::xml_escape(text.get()).c_str()))
            raise_no_memory();
    }
    void delitem(const std::string &key)
    {
        qn_elem_t *n = e_.node_for_change();
        if (!n->attr || strtab_remove(n->attr, key.c_str()) != 0)
            throw py::key_error(key);
    }
    size_t size() const
    {
        const qn_elem_t *n = e_.node();
        return n->attr ? strtab_size(n->attr) : 0;
    }
    bool contains(const std::string &key) const { return qn_attr_get(e_.node(), key.c_str()); }
    py::list keys() const
    {
        py::list out;
        const qn_elem_t *n = e_.node();
        if (n->attr)
            for (const char *k = strtab_first(n->attr); k; k = strtab_next(n->attr))
                if (strtab_get(n->attr, k))
                    out.append(to_str(k));
        return out;
    }
    py::list values() const
    {
        py::list out;
        for (py::handle k : keys())
            out.append(getitem(k.cast<std::string>()));
        return out;
    }
    py::list items() const
    {
        py::list out;
        for (py::handle k : keys())
            out.append(py::make_tuple(k, getitem(k.cast<std::string>())));
        return out;
    }
    py::dict as_dict() const
    {
        py::dict d;
        for (py::handle k : keys())
            d[k] = getitem(k.cast<std::string>());
        return d;
    }

private:
    Element e_;
};

class ChildIterator {
public:
    explicit ChildIterator(const Element &parent) : parent_(parent), next_(parent.node()->children)
    {}
    Element next()
    {
        parent_.node();
        if (!next_)
            throw py::stop_iteration();
        qn_elem_t *c = next_;
        next_ = c->next;
        return Element(parent_.tree(), c);
    }

private:
    Element parent_;
    qn_elem_t *next_;
};

Element make_element(const std::string &name, py::object text, py::object attrs)
{
    if (name.empty())
        throw py::value_error("an element needs a name");
    Element e = Element::adopt(qn_elem_new(name.c_str()));
    if (!text.is_none() && !qn_elem_set_content(e.node(), c_text(text).get()))
        raise_no_memory();
    if (!attrs.is_none()) {
        Attributes a(e);
        for (auto item : py::dict(attrs))
            a.setitem(item.first.cast<std::string>(), item.second);
    }
    return e;
}

void set_text(const Element &e, py::object text)
{
    qn_elem_t *n = e.node_for_change();
    if (text.is_none()) {
        mempool_free(mempool_default(), n->contents);
        n->contents = nullptr;
    } else if (!qn_elem_set_content(n, c_text(text).get())) {
        raise_no_memory();
    }
}

void append(const Element &parent, const Element &child)
{
    qn_elem_t *p = parent.node_for_change();
    qn_elem_t *c = child.node_for_change();
    if (!child.is_own_root())
        throw py::value_error("the element is a child or a server call's; append a copy() of it");
    if (&parent.tree()->holder() == &child.tree()->holder())
        throw py::value_error("an element cannot be appended inside its own tree");
    qn_child_add(p, c);
    child.tree()->merge_into(parent.tree());
}

py::str to_xml(const Element &e, bool pretty)
{
    char *text = qn_elem_encode(e.node(), pretty ? 0 : -1, "");
    if (!text)
        raise_no_memory();
    py::str out = to_str(text);
    qn_free(text);
    return out;
}

py::str element_repr(const Element &e)
{
    if (!e.tree()->valid())
        return py::str("<quilan.Element (ended call)>");
    const qn_elem_t *n = e.node();
    std::string s = "<quilan.Element " + py::repr(to_py(qn_elem_get_name(n))).cast<std::string>();
    if (n->attr && strtab_size(n->attr) > 0)
        s += " attrs=" + std::to_string(strtab_size(n->attr));
    if (n->children)
        s += " children=" + std::to_string(child_count(n));
    else if (n->contents)
        s += " text=" + py::repr(to_py(n->contents)).cast<std::string>();
    return py::str(s + ">");
}

}  // namespace

Element Element::adopt(qn_elem_t *root)
{
    if (!root)
        raise_no_memory();
    return Element(std::make_shared<Tree>(root, true), root);
}

qn_elem_t *Element::node() const
{
    if (!tree_->valid())
        throw py::value_error("the element belonged to a server call that has ended");
    return node_;
}

qn_elem_t *Element::node_for_change() const
{
    qn_elem_t *n = node();
    if (tree_->holder().readers.load() > 0)
        throw std::runtime_error("the element is being sent by a running call");
    return n;
}

void register_element(py::module_ &m)
{
    py::class_<Attributes>(m, "Attributes", "The attributes of an element, as a mapping of texts.")
        .def("__getitem__", &Attributes::getitem)
        .def("__setitem__", &Attributes::setitem)
        .def("__delitem__", &Attributes::delitem)
        .def("__len__", &Attributes::size)
        .def("__contains__", &Attributes::contains)
        .def("__iter__", [](const Attributes &a) { return py::iter(a.keys()); })
        .def("get", &Attributes::get, py::arg("key"), py::arg("default") = py::none())
        .def("keys", &Attributes::keys)
        .def("values", &Attributes::values)
        .def("items", &Attributes::items)
        .def("__eq__",
             [](const Attributes &a, py::object other) {
                 return py::bool_(a.as_dict().equal(py::dict(other)));
             })
        .def("__repr__", [](const Attributes &a) { return py::repr(a.as_dict()); });

    py::class_<ChildIterator>(m, "_ChildIterator")
        .def("__iter__", [](ChildIterator &it) -> ChildIterator & { return it; })
        .def("__next__", &ChildIterator::next);

    py::class_<Element>(m, "Element",
                        "An element: a name, attributes, optional text and ordered children.")
        .def(py::init(&make_element), py::arg("name"), py::arg("text") = py::none(),
             py::arg("attrs") = py::none())
        .def_property_readonly(
            "name", [](const Element &e) { return to_py(qn_elem_get_name(e.node())); },
            "The element's name.")
        .def_property(
            "text", [](const Element &e) { return to_py(e.node()->contents); }, &set_text,
            "The text content, or None when the element has none.")
        .def_property_readonly(
            "attrs", [](const Element &e) { return Attributes(e); },
            "The attributes: a mutable mapping of name to text.")
        .def("__len__", [](const Element &e) { return child_count(e.node()); })
        .def("__bool__", [](const Element &) { return true; })
        .def("__iter__", [](const Element &e) { return ChildIterator(e); })
        .def("__getitem__", [](const Element &e,
                               Py_ssize_t i) { return Element(e.tree(), child_at(e.node(), i)); })
        .def(
            "find",
            [](const Element &e, const std::string &name) -> py::object {
                qn_elem_t *c = qn_elem_child(e.node(), name.c_str());
                return c ? py::cast(Element(e.tree(), c)) : py::none();
            },
            py::arg("name"), "The first child named name, or None.")
        .def(
            "findall",
            [](const Element &e, const std::string &name) {
                py::list out;
                for (qn_elem_t *c = e.node()->children; c; c = c->next)
                    if (name == qn_elem_get_name(c))
                        out.append(Element(e.tree(), c));
                return out;
            },
            py::arg("name"), "Every child named name, in order.")
        .def(
            "add",
            [](const Element &e, const std::string &name, py::object value) {
                if (name.empty())
                    throw py::value_error("an element needs a name");
                return Element(e.tree(), add_value(e.node_for_change(), name.c_str(), value));
            },
            py::arg("name"), py::arg("value") = py::none(),
            "Appends a child named name holding value and returns it.")
        .def("append", &append, py::arg("element"),
             "Moves element, the root of a tree of its own, to the end of the children.")
        .def("copy", [](const Element &e) { return Element::adopt(copy_tree(e.node())); })
        .def("to_xml", &to_xml, py::arg("pretty") = false,
             "The XML text: compact, or one element per line when pretty.")
        .def(
            "to_dict", [](const Element &e) { return to_dict(e.node()); },
            "The mapping of quilan-invoke --format json.")
        .def("__repr__", &element_repr);

    m.def("parse", &parse_document, py::arg("text"), "The tree of an XML document (str or bytes).");
}

}  // namespace qn_py
