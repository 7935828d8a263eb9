#include "python_path.h"

#include <string>

namespace sonmark::python {

namespace py = pybind11;

std::string pathArgument(const py::object& path) {
    return py::module_::import("os").attr("fsdecode")(path).cast<std::string>();
}

int checkedRate(int rate) {
    constexpr int kLowest = 1000, kHighest = 384000;
    if (rate < kLowest || rate > kHighest) {
        throw py::value_error("rate must be " + std::to_string(kLowest) + " to " + std::to_string(kHighest) +
                              " Hz, got " + std::to_string(rate));
    }
    return rate;
}

}  // namespace sonmark::python
