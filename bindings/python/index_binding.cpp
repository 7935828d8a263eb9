// IndexStore: an index made by `sonmark index add`, opened for
// identification. The Python class sonmark.Index wraps it.
//
// One SQLite connection serves one call at a time, so a mutex guards the
// store; decoding and fingerprinting a clip happen outside it, with the GIL
// released, so threads sharing one index overlap everything but the lookup.
#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <vector>

#include "audio/audio_landmarks.h"
#include "bindings.h"
#include "index/fingerprint_store.h"
#include "index/landmark_collector.h"
#include "index/matcher.h"
#include "index/sqlite_store.h"
#include "python_path.h"
#include "sample_array.h"

namespace sonmark::python {
namespace {

// A candidate with its track's details, fetched while the store is locked so that toPython() needs
// no store.
struct FoundMatch {
    index::MatchCandidate candidate;
    index::TrackInfo track;
};

// path_ and rate_ are fixed once the constructor ends and are read without a lock; store_ is
// touched only under mutex_ after that. Methods that drop the GIL do so before locking.
class IndexStore {
public:
    // A rate of 0 accepts whatever rate the index has; any other value must equal it. The path
    // becomes a std::string while the GIL is still held, so opening the store touches no Python
    // object.
    IndexStore(const py::object& pathObject, int rate) : path_(pathArgument(pathObject)) {
        if (rate != 0) checkedRate(rate);
        py::gil_scoped_release unlocked;
        store_ = index::openSqliteStore(path_, {});
        rate_ = store_->settings().sampleRate;
        if (rate != 0 && rate != rate_) {
            // Closes the store while the GIL is still released. Left to unwinding, the member
            // would be destroyed only after the GIL had been taken back.
            store_.reset();
            throw index::StoreError(path_ + ": the index was built at " + std::to_string(rate_) +
                                    " samples per second, not " + std::to_string(rate) +
                                    "; fingerprints only compare when made at one rate");
        }
    }

    int rate() const { return rate_; }
    const std::string& path() const { return path_; }

    bool closed() {
        // The GIL is held while waiting here, so code that holds mutex_ must never wait for the
        // GIL, or the two threads would deadlock.
        std::lock_guard<std::mutex> lock(mutex_);
        return store_ == nullptr;
    }

    void close() {
        py::gil_scoped_release unlocked;
        // Waits for a running lookup to finish. A second close() finds a null pointer and does
        // nothing.
        std::lock_guard<std::mutex> lock(mutex_);
        store_.reset();
    }

    py::list matchFile(const py::object& clipObject, int top, int threshold) {
        const std::string clip = pathArgument(clipObject);
        checkMatchOptions(top, threshold);
        // An early refusal only: another thread may close the index during decoding, so match()
        // checks again under the lock.
        requireOpen();  // before the work of decoding
        std::vector<FoundMatch> found;
        {
            py::gil_scoped_release unlocked;
            index::LandmarkCollector collector;
            // Decoded at the index's own rate, since fingerprints made at another rate would not
            // compare.
            audio::readAudioLandmarks(clip, {.rate = rate_}, collector);
            collector.completeTail();  // as `sonmark identify` does
            found = match(collector.landmarks(), top, threshold);
        }
        return toPython(found);
    }

    py::list matchSamples(const py::object& samplesObject, int top, int threshold) {
        // The span owns nothing, so samplesObject must stay alive until feed() returns. No rate
        // comes with the samples: they are taken to be at rate_.
        const std::span<const int16_t> samples = sampleView(samplesObject);
        checkMatchOptions(top, threshold);
        requireOpen();
        std::vector<FoundMatch> found;
        {
            py::gil_scoped_release unlocked;
            index::LandmarkCollector collector;
            collector.feed(samples);
            collector.completeTail();
            found = match(collector.landmarks(), top, threshold);
        }
        return toPython(found);
    }

    py::list tracks() {
        std::vector<index::TrackInfo> all;
        {
            py::gil_scoped_release unlocked;
            std::lock_guard<std::mutex> lock(mutex_);
            // Copied out under the lock; the Python objects are built afterwards, once the mutex
            // is free and the GIL is held.
            all = openStore().tracks();
        }
        py::list out;
        for (const index::TrackInfo& t : all) out.append(trackFields(t));
        return out;
    }

private:
    static void checkMatchOptions(int top, int threshold) {
        if (top < 1) throw py::value_error("top must be 1 or more, got " + std::to_string(top));
        if (threshold < 0) throw py::value_error("threshold must be 0 (the default) or more, got " + std::to_string(threshold));
    }

    void requireOpen() {
        // std::mutex is not recursive, so a caller that already holds it must use openStore()
        // directly.
        std::lock_guard<std::mutex> lock(mutex_);
        openStore();
    }

    // Called with the mutex held.
    index::FingerprintStore& openStore() {
        // py::value_error is a plain C++ exception, so it can be thrown without the GIL; pybind11
        // turns it into a ValueError after unwinding has taken the GIL back.
        if (!store_) throw py::value_error(path_ + ": the index is closed");
        // The reference is good only while the mutex stays held, as close() destroys the store.
        return *store_;
    }

    std::vector<FoundMatch> match(std::span<const index::Landmark> landmarks, int top, int threshold) {
        // Held across the match and the track lookups, so close() cannot come between them.
        std::lock_guard<std::mutex> lock(mutex_);
        index::FingerprintStore& store = openStore();
        const index::MatchResult result =
            index::matchLandmarks(store, landmarks, {.top = top, .threshold = threshold}, rate_);
        std::vector<FoundMatch> found;
        for (const index::MatchCandidate& m : result.matches) {
            const auto track = store.track(m.track);
            // A candidate whose track is not found is still reported, with its id, empty metadata
            // and a record count of 0.
            found.push_back({m, track ? *track : index::TrackInfo{m.track, {}, 0}});
        }
        return found;
    }

    static py::dict trackFields(const index::TrackInfo& t) {
        py::dict d;
        d["id"] = t.id;
        d["path"] = t.meta.path;
        d["title"] = t.meta.title;
        d["artist"] = t.meta.artist;
        d["duration_seconds"] = t.meta.durationSeconds;
        d["records"] = t.recordCount;
        return d;
    }

    // Keeps the order of the matches; no match gives an empty list. Needs the GIL, as does
    // trackFields().
    static py::list toPython(const std::vector<FoundMatch>& found) {
        py::list out;
        for (const FoundMatch& f : found) {
            py::dict d;
            d["track"] = f.track.id;
            d["path"] = f.track.meta.path;
            d["title"] = f.track.meta.title;
            d["artist"] = f.track.meta.artist;
            d["offset_seconds"] = f.candidate.offsetSeconds;
            d["score"] = f.candidate.score;
            d["confidence"] = f.candidate.confidence;
            out.append(d);
        }
        return out;
    }

    std::string path_;
    int rate_ = 0;
    std::mutex mutex_;
    std::unique_ptr<index::FingerprintStore> store_;  // null once closed
};

}  // namespace

// top and threshold have no defaults here, so the Python caller must pass both.
void bindIndex(py::module_& m) {
    py::class_<IndexStore>(m, "IndexStore", "An index made by `sonmark index add`; use sonmark.Index.")
        .def(py::init<const py::object&, int>(), py::arg("path"), py::arg("rate") = 0)
        .def_property_readonly("rate", &IndexStore::rate)
        .def_property_readonly("path", &IndexStore::path)
        .def_property_readonly("closed", &IndexStore::closed)
        .def("close", &IndexStore::close)
        .def("match_file", &IndexStore::matchFile, py::arg("path"), py::arg("top"), py::arg("threshold"))
        .def("match_samples", &IndexStore::matchSamples, py::arg("samples"), py::arg("top"), py::arg("threshold"))
        .def("tracks", &IndexStore::tracks);
}

}  // namespace sonmark::python
