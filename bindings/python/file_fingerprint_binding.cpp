// fingerprint_file: the records `sonmark fingerprint` prints for a file,
// made by the same decoding and streaming code.
#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

#include <optional>
#include <string>
#include <vector>

#include "audio/analysis_rate.h"
#include "audio/audio_source.h"
#include "bindings.h"
#include "python_path.h"
#include "record_array.h"
#include "audio/stream_fingerprinter.h"

namespace sonmark::python {
namespace {

py::array fingerprintFile(const py::object& pathObject, int rate, bool raw) {
    const std::string path = pathArgument(pathObject);
    checkedRate(rate);
    std::vector<RecordRow> records;
    {
        py::gil_scoped_release unlocked;
        const auto source = audio::openAudioSource(path, {.rate = rate, .raw = raw});
        audio::StreamFingerprinter fingerprinter;
        const audio::StreamResult result =
            fingerprinter.run(*source, [&](const audio::FingerprintRecord& r) { records.push_back({r.frame, r.hash}); });
        // A file fails whole: records before a fault are not handed out as
        // if they were the file's.
        if (result.error) throw *result.error;
    }
    return recordArray(records, 8);
}

}  // namespace

void bindFileFingerprint(py::module_& m) {
    m.def("fingerprint_file", &fingerprintFile, py::arg("path"), py::arg("rate") = audio::kDefaultAnalysisRate,
          py::arg("raw") = false, R"doc(
The records of an audio file, as `sonmark fingerprint` makes them.

The file (any format FFmpeg reads; path a str, bytes or os.PathLike) is decoded, mixed down to mono, resampled
to `rate` Hz and streamed through one fingerprinter. With raw=True the file
holds signed 16-bit little-endian mono samples, taken as they are. Returns a
structured array with fields frame (uint64, counted from the start of the
file; the time in seconds is frame * 512 / rate) and hash (uint32), in the
order the tool prints them. Raises AudioError (an OSError) naming the file and
the reason when it cannot be opened or decoded. The GIL is released while
decoding and fingerprinting.)doc");
}

}  // namespace sonmark::python
