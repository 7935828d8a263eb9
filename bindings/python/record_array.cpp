/*
 * Builds a numpy structured array by describing its fields as a dtype, then writing the rows byte
 * by byte into its buffer.
 */
#include "record_array.h"

#include <string>

namespace sonmark::python {

namespace py = pybind11;

namespace {

unsigned char* putLittleEndian(unsigned char* out, uint64_t value, int bytes) {
    // Bytes above the width are dropped: frame 65537 in 2 bytes is stored as 1, 0 and reads back
    // as 1.
    for (int b = 0; b < bytes; ++b) *out++ = static_cast<unsigned char>(value >> (8 * b));
    return out;
}

}  // namespace

py::array recordArray(const std::vector<RecordRow>& rows, int frameBytes) {
    py::list names, formats;
    names.append("frame");
    names.append("hash");
    formats.append("<u" + std::to_string(frameBytes));
    formats.append("<u4");
    py::dict layout;
    layout["names"] = names;
    layout["formats"] = formats;
    // No offsets or alignment are given, so rows are 6 or 12 bytes without padding, as the loop
    // below assumes.
    py::array result(py::dtype::from_args(layout), std::vector<py::ssize_t>{static_cast<py::ssize_t>(rows.size())});
    auto* out = static_cast<unsigned char*>(result.mutable_data());
    for (const RecordRow& r : rows) {
        out = putLittleEndian(out, r.frame, frameBytes);
        out = putLittleEndian(out, r.hash, 4);
    }
    return result;
}

}  // namespace sonmark::python
