// Texts between Python and the library: str and bytes to C texts, C texts
// to str. Bytes that are not UTF-8 travel as surrogate escapes, so that a
// text read from a tree and written back arrives unchanged.
#ifndef QN_PY_TEXT_H
#define QN_PY_TEXT_H

#include <pybind11/pybind11.h>

#include <string>
#include <string_view>

namespace qn_py {

namespace py = pybind11;

// A str of the text; null gives None.
inline py::object to_py(const char *s)
{
    if (!s)
        return py::none();
    return py::reinterpret_steal<py::object>(PyUnicode_DecodeUTF8(
        s, static_cast<Py_ssize_t>(std::char_traits<char>::length(s)), "surrogateescape"));
}

inline py::str to_str(std::string_view s)
{
    PyObject *o =
        PyUnicode_DecodeUTF8(s.data(), static_cast<Py_ssize_t>(s.size()), "surrogateescape");
    if (!o)
        throw py::error_already_set();
    return py::reinterpret_steal<py::str>(o);
}

// The UTF-8 text of a str (or the bytes of a bytes object), valid while
// the object lives; TypeError for anything else. A text with a zero byte
// is refused: the library's texts end at the first one.
class c_text {
public:
    explicit c_text(py::handle o)
    {
        if (PyUnicode_Check(o.ptr())) {
            Py_ssize_t n = 0;
            data_ = PyUnicode_AsUTF8AndSize(o.ptr(), &n);
            if (!data_) {
                // Lone surrogates: the bytes they stand for.
                PyErr_Clear();
                holder_ = py::reinterpret_steal<py::object>(
                    PyUnicode_AsEncodedString(o.ptr(), "utf-8", "surrogateescape"));
                if (!holder_)
                    throw py::error_already_set();
                data_ = PyBytes_AS_STRING(holder_.ptr());
                n = PyBytes_GET_SIZE(holder_.ptr());
            }
            size_ = static_cast<size_t>(n);
        } else if (PyBytes_Check(o.ptr())) {
            data_ = PyBytes_AS_STRING(o.ptr());
            size_ = static_cast<size_t>(PyBytes_GET_SIZE(o.ptr()));
        } else {
            throw py::type_error(std::string("expected str or bytes, not ") +
                                 Py_TYPE(o.ptr())->tp_name);
        }
        if (std::char_traits<char>::length(data_) != size_)
            throw py::value_error("text holds a zero byte");
    }
    const char *get() const { return data_; }
    size_t size() const { return size_; }

private:
    const char *data_ = nullptr;
    size_t size_ = 0;
    py::object holder_;
};

}  // namespace qn_py

#endif
