// Checks that a Python object is a one-dimensional, contiguous numpy int16
// array and views its samples; anything else is refused with a TypeError or
// ValueError that says what was expected.
#pragma once

#include <pybind11/numpy.h>

#include <cstdint>
#include <span>

namespace sonmark::python {

// The view is valid while `samples` is alive; the caller keeps the object.
std::span<const int16_t> sampleView(const pybind11::object& samples);

}  // namespace sonmark::python
