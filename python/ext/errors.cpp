// The exception classes live in Python (quilan/_errors.py), where a class
// can derive from both quilan.Error and a built-in exception; the
// extension asks that module for the instance to raise.
#include "errors.h"

#include "text.h"

namespace qn_py {

void raise_error(py::object exc)
{
    PyErr_SetObject(reinterpret_cast<PyObject *>(Py_TYPE(exc.ptr())), exc.ptr());
    throw py::error_already_set();
}

py::object failure(qn_kind_t kind, long error_number, const std::string &reason, py::object results)
{
    py::object errors = py::module_::import("quilan._errors");
    return errors.attr("_from_kind")(qn_kind_name(kind), error_number, to_str(reason),
                                     std::move(results));
}

void raise_failure(qn_kind_t kind, long error_number, const std::string &reason, py::object results)
{
    raise_error(failure(kind, error_number, reason, std::move(results)));
}

void raise_parse_error(const std::string &message)
{
    py::object errors = py::module_::import("quilan._errors");
    raise_error(errors.attr("ParseError")(to_str(message)));
}

void raise_no_memory()
{
    PyErr_NoMemory();
    throw py::error_already_set();
}

}  // namespace qn_py
