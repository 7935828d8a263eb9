// Python binding of the fingerprinter: numpy int16 samples in, a structured
// array of (frame, hash) out.
#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

#include <algorithm>
#include <cstdint>
#include <mutex>
#include <new>
#include <stdexcept>
#include <vector>

#include "sonmark.h"

namespace py = pybind11;

namespace {

// Padding makes this struct larger in memory than the 6-byte record given to Python, so compute()
// writes the fields out one by one and never copies the struct whole.
struct Record {
    uint16_t frame;
    uint32_t hash;
};

// Owns one library handle for its whole life. The stream's position lives in that handle, so
// successive compute() calls continue one stream until reset().
class Fingerprinter {
public:
    Fingerprinter() : handle_(CreateSonmarker()) {
        // A constructor that throws gets no destructor call, so DestroySonmarker is not reached
        // with a null handle.
        if (handle_ == nullptr) throw std::bad_alloc();
    }
    ~Fingerprinter() { DestroySonmarker(handle_); }
    // A copy would share the handle, and both destructors would destroy it.
    Fingerprinter(const Fingerprinter&) = delete;
    Fingerprinter& operator=(const Fingerprinter&) = delete;

    void reset() {
        // The GIL goes first, so waiting for the mutex does not hold up other Python threads. On
        // return the guards unwind in reverse: the mutex is freed before the GIL is taken back,
        // and no thread waits for the GIL while holding the mutex.
        py::gil_scoped_release unlocked;
        std::lock_guard<std::mutex> lock(mutex_);
        InitSonmarker(handle_);
    }

    // The records of one call with these samples and unlimited room. The
    // samples go to the library in bounded blocks; the blocks' records are
    // merged, ordered and de-duplicated exactly as one call would.
    py::array compute(const py::object& input) {
        if (!py::isinstance<py::array>(input)) {
            throw py::type_error("samples must be a numpy array of dtype int16, got " +
                                 std::string(py::str(py::type::of(input))));
        }
        const auto samples = py::reinterpret_borrow<py::array>(input);
        // This compares the dtype object itself and converts nothing, so int16 in the other byte
        // order is refused as well.
        if (!samples.dtype().is(py::dtype::of<int16_t>())) {
            throw py::type_error("samples must be a numpy array of dtype int16, got dtype " +
                                 std::string(py::str(samples.dtype())));
        }
        if (samples.ndim() != 1) throw py::value_error("samples must be one-dimensional");
        // run() reads through a bare pointer and ignores strides; a longer view such as
        // samples[::2] would yield the wrong samples.
        if (!(samples.flags() & py::array::c_style)) {
            throw py::value_error("samples must be contiguous (use numpy.ascontiguousarray)");
        }
        const auto* data = static_cast<const int16_t*>(samples.data());
        const auto count = static_cast<size_t>(samples.shape(0));

        std::vector<Record> records;
        {
            py::gil_scoped_release unlocked;
            std::lock_guard<std::mutex> lock(mutex_);
            records = run(data, count);
        }

        // A packed little-endian record: frame at byte 0, hash at byte 2.
        py::list names, formats;
        names.append("frame");
        names.append("hash");
        formats.append("<u2");
        formats.append("<u4");
        py::dict spec;
        spec["names"] = names;
        spec["formats"] = formats;
        py::array result(py::dtype::from_args(spec), std::vector<py::ssize_t>{static_cast<py::ssize_t>(records.size())});
        auto* out = static_cast<unsigned char*>(result.mutable_data());
        // Shifts fix the byte order whatever the host's: frame 258 (0x0102) is stored as 02 01.
        for (const Record& r : records) {
            out[0] = static_cast<unsigned char>(r.frame);
            out[1] = static_cast<unsigned char>(r.frame >> 8);
            for (int b = 0; b < 4; ++b) out[2 + b] = static_cast<unsigned char>(r.hash >> (8 * b));
            out += 6;
        }
        return result;
    }

private:
    static constexpr int32_t kBlock = 65536;

    std::vector<Record> run(const int16_t* data, size_t count) {
        // Room for a full block, reused by each pass.
        std::vector<unsigned char> out(static_cast<size_t>(SONMARK_OUTPUT_BYTES(kBlock)));
        std::vector<Record> records;
        size_t offset = 0;
        // 150000 samples go in as 65536, 65536 and 18928. Empty input still makes one call, with a
        // block of 0.
        do {
            const auto block = static_cast<int32_t>(std::min<size_t>(kBlock, count - offset));
            // Carries the buffer's capacity in and the bytes written out, so it must be set anew
            // for each block.
            int32_t bytes = static_cast<int32_t>(out.size());
            ComputeSonmarks(handle_, data + offset, block, out.data(), &bytes);
            for (int32_t k = 0; k < bytes; k += SONMARK_RECORD_BYTES) {
                records.push_back({SonmarkRecordFrame(&out[k]), SonmarkRecordHash(&out[k])});
            }
            offset += static_cast<size_t>(block);
        } while (offset < count);
        const auto less = [](const Record& a, const Record& b) {
            return a.frame != b.frame ? a.frame < b.frame : a.hash < b.hash;
        };
        std::sort(records.begin(), records.end(), less);
        // std::unique drops only neighbours, so the sort has to come first: (5,9), (4,2), (5,9)
        // becomes (4,2), (5,9).
        records.erase(std::unique(records.begin(), records.end(),
                                  [](const Record& a, const Record& b) {
                                      return a.frame == b.frame && a.hash == b.hash;
                                  }),
                      records.end());
        return records;
    }

    Sonmarker* handle_;
    std::mutex mutex_;  // one handle serves one call at a time
};

}  // namespace

// The name must match the extension module's file name, or Python cannot import it.
PYBIND11_MODULE(_sonmark, m) {
    m.doc() = "Landmark audio fingerprints from 16-bit mono samples.";
    m.attr("version") = SONMARK_VERSION_STRING;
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
             "Feed int16 samples; returns a structured array with fields frame (uint16) and hash (uint32).");
}
