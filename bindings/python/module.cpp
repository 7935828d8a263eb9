// The _sonmark extension module: the fingerprinter, file decoding and the
// index (identify, add, remove, monitor) as the command-line tool has them.
// The Python-facing package (sonmark/) wraps it.
#include <pybind11/pybind11.h>

#include <exception>

#include "audio/analysis_rate.h"
#include "audio/audio_source.h"
#include "bindings.h"
#include "index_store.h"
#include "index/fingerprint_store.h"
#include "python_path.h"
#include "sonmark.h"

namespace py = pybind11;

PYBIND11_MODULE(_sonmark, m) {
    m.doc() = "Landmark audio fingerprints from 16-bit mono samples.";
    m.attr("version") = SONMARK_VERSION_STRING;
    m.attr("DEFAULT_RATE") = sonmark::audio::kDefaultAnalysisRate;

    // A file that cannot be opened or decoded is an OSError to Python whose
    // message names the file and the reason.
    static py::exception<sonmark::audio::AudioSourceError> audioError(m, "AudioError", PyExc_OSError);
    // An index that cannot be used: missing, not an index, another rate or
    // format version, corrupt, I/O failure, a lost server.
    static py::exception<sonmark::index::StoreError> storeError(m, "StoreError", PyExc_RuntimeError);
    // Messages may quote file names that are not UTF-8: they are decoded
    // with backslash escapes rather than failing to become text.
    py::register_exception_translator([](std::exception_ptr p) {
        try {
            if (p) std::rethrow_exception(p);
        } catch (const sonmark::audio::AudioSourceError& e) {
            sonmark::python::setError(audioError.ptr(), e.what());
        } catch (const sonmark::python::IndexClosed& e) {
            sonmark::python::setError(PyExc_ValueError, e.what());
        } catch (const sonmark::index::StoreError& e) {
            sonmark::python::setError(storeError.ptr(), e.what());
        }
    });

    // FFmpeg's own messages would bypass Python; its faults arrive as AudioError.
    sonmark::audio::silenceDecoderLog();

    sonmark::python::bindFingerprinter(m);
    sonmark::python::bindFileFingerprint(m);
    sonmark::python::bindIndex(m);
}
