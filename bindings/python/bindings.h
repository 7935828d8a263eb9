// The parts of the _sonmark module, each defined in a file of its own.
#pragma once

#include <pybind11/pybind11.h>

namespace sonmark::python {

namespace py = pybind11;

void bindFingerprinter(py::module_& m);
void bindFileFingerprint(py::module_& m);
void bindIndex(py::module_& m);

}  // namespace sonmark::python
