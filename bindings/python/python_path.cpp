/*
 * Carries paths, tags and error messages between Python objects and C++ byte strings through the
 * CPython API, so the conversions need the GIL held.
 */
#include "python_path.h"

#include <string>

namespace sonmark::python {

namespace py = pybind11;

std::string pathArgument(const py::object& path, bool quote) {
    const auto bytes = py::module_::import("os").attr("fsencode")(path).cast<py::bytes>();
    std::string out = bytes;
    // Checked after encoding, so one test covers str, bytes and os.PathLike alike.
    if (out.find('\0') != std::string::npos)
        raise(PyExc_ValueError, quote ? "embedded null byte in the path " + std::string(py::repr(path))
                                      : std::string("embedded null byte in the index location"));
    return out;
}

py::str pathText(const std::string& bytes) {
    PyObject* text = PyUnicode_DecodeFSDefaultAndSize(bytes.data(), static_cast<Py_ssize_t>(bytes.size()));
    if (!text) throw py::error_already_set();
    // The decode returned a new reference; stealing hands it over, where borrowing would leak a
    // string per call.
    return py::reinterpret_steal<py::str>(text);
}

py::str tagText(const std::string& utf8) {
    PyObject* text = PyUnicode_DecodeUTF8(utf8.data(), static_cast<Py_ssize_t>(utf8.size()), "replace");
    if (!text) throw py::error_already_set();
    return py::reinterpret_steal<py::str>(text);
}

void setError(PyObject* type, const std::string& message) {
    PyObject* text = PyUnicode_DecodeUTF8(message.data(), static_cast<Py_ssize_t>(message.size()), "backslashreplace");
    // If the decode fails, its own Python error stays set, so raise finds one pending either way.
    if (text) {
        PyErr_SetObject(type, text);
        Py_DECREF(text);
    }
}

void raise(PyObject* type, const std::string& message) {
    setError(type, message);
    throw py::error_already_set();
}

// Both bounds are accepted: 1000 passes and 999 throws. The rate comes back unchanged, so a call
// can stand inside an expression.
int checkedRate(int rate) {
    constexpr int kLowest = 1000, kHighest = 384000;
    if (rate < kLowest || rate > kHighest) {
        throw py::value_error("rate must be " + std::to_string(kLowest) + " to " + std::to_string(kHighest) +
                              " Hz, got " + std::to_string(rate));
    }
    return rate;
}

}  // namespace sonmark::python
