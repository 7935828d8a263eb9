// Python binding of the fingerprinter: numpy int16 samples in, a structured
// array of (frame, hash) out.
#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

#include <algorithm>
#include <cstdint>
#include <mutex>
#include <new>
#include <span>
#include <vector>

#include "bindings.h"
#include "record_array.h"
#include "sample_array.h"
#include "sonmark.h"

namespace sonmark::python {
namespace {

class Fingerprinter {
public:
    Fingerprinter() : handle_(CreateSonmarker()) {
        if (handle_ == nullptr) throw std::bad_alloc();
    }
    ~Fingerprinter() { DestroySonmarker(handle_); }
    Fingerprinter(const Fingerprinter&) = delete;
    Fingerprinter& operator=(const Fingerprinter&) = delete;

    void reset() {
        py::gil_scoped_release unlocked;
        std::lock_guard<std::mutex> lock(mutex_);
        InitSonmarker(handle_);
    }

    // The records of one call with these samples and unlimited room. The
    // array is checked, and refused untouched, before the stream moves on.
    py::array compute(const py::object& input) {
        const std::span<const int16_t> samples = sampleView(input);
        std::vector<RecordRow> records;
        {
            py::gil_scoped_release unlocked;
            std::lock_guard<std::mutex> lock(mutex_);
            records = run(samples);
        }
        return recordArray(records, 2);
    }

private:
    static constexpr int32_t kBlock = 65536;

    // The samples go to the library in bounded blocks; the blocks' records
    // are merged, ordered and de-duplicated exactly as one call would.
    std::vector<RecordRow> run(std::span<const int16_t> samples) {
        std::vector<unsigned char> out(static_cast<size_t>(SONMARK_OUTPUT_BYTES(kBlock)));
        std::vector<RecordRow> records;
        do {
            const auto block = static_cast<int32_t>(std::min<size_t>(kBlock, samples.size()));
            int32_t bytes = static_cast<int32_t>(out.size());
            ComputeSonmarks(handle_, samples.data(), block, out.data(), &bytes);
            for (int32_t k = 0; k < bytes; k += SONMARK_RECORD_BYTES) {
                records.push_back({SonmarkRecordFrame(&out[k]), SonmarkRecordHash(&out[k])});
            }
            samples = samples.subspan(static_cast<size_t>(block));
        } while (!samples.empty());
        const auto less = [](const RecordRow& a, const RecordRow& b) {
            return a.frame != b.frame ? a.frame < b.frame : a.hash < b.hash;
        };
        const auto same = [](const RecordRow& a, const RecordRow& b) {
            return a.frame == b.frame && a.hash == b.hash;
        };
        std::sort(records.begin(), records.end(), less);
        records.erase(std::unique(records.begin(), records.end(), same), records.end());
        return records;
    }

    Sonmarker* handle_;
    std::mutex mutex_;  // one handle serves one call at a time
};

}  // namespace

void bindFingerprinter(py::module_& m) {
    py::class_<Fingerprinter>(m, "Fingerprinter", R"doc(
A stream of 16-bit mono samples turned into (frame, hash) records.

compute(samples) feeds the next samples of the stream and returns the records
they completed; reset() starts a new stream at frame 0. Frames are 2048
samples at a hop of 512, counted from the last reset modulo 65536. The GIL is
released while computing, so fingerprinters in different threads run in
parallel.)doc")
        .def(py::init<>())
        .def("reset", &Fingerprinter::reset, "Start a new stream: frame numbering restarts at 0.")
        .def("compute", &Fingerprinter::compute, py::arg("samples"),
             "Feed int16 samples; returns a structured array with fields frame (uint16) and hash (uint32), "
             "ordered by frame as one library call would: feed pieces of fewer than 65536 frames "
             "(33554432 samples) so that no two records 65536 frames apart are merged.");
}

}  // namespace sonmark::python
