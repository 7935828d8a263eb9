// The _sonmark extension module: the fingerprinter, file decoding and
// identification against an index made by the command-line tool. The
// Python-facing package (sonmark/) wraps it.
#include <pybind11/pybind11.h>

#include "audio/analysis_rate.h"
#include "audio/audio_source.h"
#include "bindings.h"
#include "index/fingerprint_store.h"
#include "sonmark.h"

namespace py = pybind11;

PYBIND11_MODULE(_sonmark, m) {
    m.doc() = "Landmark audio fingerprints from 16-bit mono samples.";
    m.attr("version") = SONMARK_VERSION_STRING;
    m.attr("DEFAULT_RATE") = sonmark::audio::kDefaultAnalysisRate;

    // A file that cannot be opened or decoded is an OSError to Python; the
    // message names the file and the reason.
    py::register_exception<sonmark::audio::AudioSourceError>(m, "AudioError", PyExc_OSError);
    // An index that cannot be used: missing, not an index, another rate or
    // format version, corrupt, I/O failure.
    py::register_exception<sonmark::index::StoreError>(m, "StoreError", PyExc_RuntimeError);

    // FFmpeg's own messages would bypass Python; its faults arrive as AudioError.
    sonmark::audio::silenceDecoderLog();

    sonmark::python::bindFingerprinter(m);
    sonmark::python::bindFileFingerprint(m);
    sonmark::python::bindIndex(m);
}
