// Raising the package's exceptions (quilan/_errors.py) from the extension.
#ifndef QN_PY_ERRORS_H
#define QN_PY_ERRORS_H

#include <pybind11/pybind11.h>

#include <string>

#include "quilan/errors.h"

namespace qn_py {

namespace py = pybind11;

// The exception of the failure kind's class with its error number, reason
// and results element (None when there is none).
py::object failure(qn_kind_t kind, long error_number, const std::string &reason,
                   py::object results);
// Raises failure(...).
[[noreturn]] void raise_failure(qn_kind_t kind, long error_number, const std::string &reason,
                                py::object results);
// Raises an exception instance.
[[noreturn]] void raise_error(py::object exc);
// Raises quilan.ParseError with the parser's message.
[[noreturn]] void raise_parse_error(const std::string &message);
// Raises MemoryError.
[[noreturn]] void raise_no_memory();

}  // namespace qn_py

#endif
