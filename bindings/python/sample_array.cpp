/*
 * Refuses unsuitable input before exposing the array's own buffer as a span, without copying or
 * converting samples.
 */
#include "sample_array.h"

#include <string>

namespace sonmark::python {

namespace py = pybind11;

std::span<const int16_t> sampleView(const py::object& input) {
    if (!py::isinstance<py::array>(input)) {
        throw py::type_error("samples must be a numpy array of dtype int16, got " +
                             std::string(py::str(py::type::of(input))));
    }
    const auto samples = py::reinterpret_borrow<py::array>(input);
    // This compares dtype identity, so a byte-swapped int16 array is refused too.
    if (!samples.dtype().is(py::dtype::of<int16_t>())) {
        throw py::type_error("samples must be a numpy array of dtype int16, got dtype " +
                             std::string(py::str(samples.dtype())));
    }
    if (samples.ndim() != 1) throw py::value_error("samples must be one-dimensional");
    // A slice such as a[::2] fails here; a plain pointer and length would read the elements it
    // skips.
    if (!(samples.flags() & py::array::c_style)) {
        throw py::value_error("samples must be contiguous (use numpy.ascontiguousarray)");
    }
    return {static_cast<const int16_t*>(samples.data()), static_cast<size_t>(samples.shape(0))};
}

}  // namespace sonmark::python
