// The extension module quilan._quilan: starts the library once and
// registers the classes and functions of each part.
#include <pybind11/pybind11.h>

#include "quilan/client.h"
#include "quilan/version.h"

namespace qn_py {
namespace py = pybind11;
void register_element(py::module_ &m);
void register_server(py::module_ &m);
void register_multi(py::module_ &m);
void register_vorn(py::module_ &m);
void register_appliance(py::module_ &m);
}  // namespace qn_py

PYBIND11_MODULE(_quilan, m)
{
    m.doc() = "The quilan library, linked in statically.";
    if (!qn_is_started()) {
        char err[128];
        if (!qn_startup(err, sizeof err))
            throw std::runtime_error(err);
    }
    m.attr("library_version") = qn_version();
    qn_py::register_element(m);
    qn_py::register_server(m);
    qn_py::register_multi(m);
    qn_py::register_vorn(m);
    qn_py::register_appliance(m);
}
