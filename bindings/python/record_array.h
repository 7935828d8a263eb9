// Records as numpy structured arrays with the fields frame and hash, packed
// little-endian so the bytes match the library's own layout on any host.
#pragma once

#include <pybind11/numpy.h>

#include <cstdint>
#include <vector>

namespace sonmark::python {

struct RecordRow {
    uint64_t frame;
    uint32_t hash;
};

// frameBytes is 2 for the library's wrapping 16-bit frames, 8 for frames
// counted from the start of a file.
pybind11::array recordArray(const std::vector<RecordRow>& rows, int frameBytes);

}  // namespace sonmark::python
