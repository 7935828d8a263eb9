// Adding and removing tracks from Python, as `sonmark index add` and
// `sonmark index remove` do: tracks are decoded and fingerprinted in
// parallel (one library handle per worker, the GIL released), each stored
// in a transaction of its own under the path the tool would store.
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <algorithm>
#include <atomic>
#include <charconv>
#include <exception>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "audio/audio_landmarks.h"
#include "index/landmark_collector.h"
#include "index/parallel_workers.h"
#include "index/track_path.h"
#include "index_store.h"
#include "python_path.h"

namespace sonmark::python {
namespace {

struct TrackOutcome {
    enum class Status { kPending, kAdded, kSkipped, kFailed };
    Status status = Status::kPending;
    int64_t id = 0;
    std::string error;  // kFailed: why the file could not be read
};

const char* statusName(TrackOutcome::Status s) {
    switch (s) {
        case TrackOutcome::Status::kAdded: return "added";
        case TrackOutcome::Status::kSkipped: return "skipped";
        case TrackOutcome::Status::kFailed: return "failed";
        default: return "pending";
    }
}

py::dict outcomeFields(const std::string& input, const TrackOutcome& o) {
    py::dict d;
    d["path"] = pathText(input);
    d["status"] = statusName(o.status);
    d["track"] = o.status == TrackOutcome::Status::kFailed ? py::object(py::none()) : py::int_(o.id);
    d["error"] = o.error.empty() ? py::object(py::none()) : py::object(pathText(o.error));
    return d;
}

// progress(done, total, outcome) after each track, in the order they finish.
// A failure of the store, or an exception from progress, stops the run:
// tracks already stored stay (each is whole), the rest are not tried.
py::list add(IndexStore& index, const std::vector<py::object>& pathObjects, const py::object& progress,
             unsigned jobs) {
    std::vector<std::string> inputs;
    for (const py::object& p : pathObjects) inputs.push_back(pathArgument(p));
    const size_t count = inputs.size();
    std::vector<TrackOutcome> outcomes(count);
    if (jobs == 0) jobs = std::max(1u, std::thread::hardware_concurrency());
    jobs = static_cast<unsigned>(std::min<size_t>(jobs, std::max<size_t>(count, 1)));

    std::atomic<size_t> next{0};
    std::atomic<bool> stop{false};
    std::mutex doneMutex;
    size_t done = 0;
    std::exception_ptr fault;  // the first store failure or progress exception

    const auto finish = [&](size_t i) {
        if (progress.is_none()) return;
        py::gil_scoped_acquire locked;  // also orders the callbacks
        ++done;
        if (stop) return;
        try {
            progress(done, count, outcomeFields(inputs[i], outcomes[i]));
        } catch (py::error_already_set&) {
            std::lock_guard lock(doneMutex);
            if (!fault) fault = std::current_exception();
            stop = true;
        }
    };
    const auto work = [&] {
        index::LandmarkCollector collector;
        for (size_t i; !stop && (i = next++) < count;) {
            TrackOutcome& outcome = outcomes[i];
            try {
                const audio::AudioLandmarks audio =
                    audio::readAudioLandmarks(inputs[i], {.rate = index.rate()}, collector);
                const index::TrackMeta meta{index::storedTrackPath(inputs[i]), audio.title, audio.artist,
                                            static_cast<double>(audio.samples) / index.rate(), audio.contentHash};
                const index::AddResult result = index.changeStore(
                    [&](index::FingerprintStore& store) { return store.addTrack(meta, audio.landmarks); });
                outcome.status = result.added ? TrackOutcome::Status::kAdded : TrackOutcome::Status::kSkipped;
                outcome.id = result.id;
            } catch (const audio::AudioSourceError& e) {
                outcome.status = TrackOutcome::Status::kFailed;
                outcome.error = e.what();
            } catch (...) {
                // The store failed (disk full, damaged file, lost server), or
                // the index was closed: stop.
                std::lock_guard lock(doneMutex);
                if (!fault) fault = std::current_exception();
                stop = true;
                return;
            }
            finish(i);
        }
    };
    const auto worker = [&] {
        try {
            work();
        } catch (...) {
            // Out of memory outside decoding and storing (this thread's own
            // fingerprinter): stop as a failed store does.
            std::lock_guard lock(doneMutex);
            if (!fault) fault = std::current_exception();
            stop = true;
        }
    };
    {
        py::gil_scoped_release unlocked;
        index.requireOpen();
        index::runOnThreads(jobs, worker);
    }
    if (fault) std::rethrow_exception(fault);
    py::list out;
    for (size_t i = 0; i < count; ++i) out.append(outcomeFields(inputs[i], outcomes[i]));
    return out;
}

// A track named by its id or by a path: the path as given or as `add` stores
// it. A path that names several tracks is refused, listing their ids.
int64_t remove(IndexStore& index, const py::object& track) {
    std::optional<int64_t> id;
    std::string name;
    if (py::isinstance<py::int_>(track) && !py::isinstance<py::bool_>(track)) {
        id = track.cast<int64_t>();
        name = std::to_string(*id);
    } else {
        name = pathArgument(track);
    }
    std::vector<int64_t> ids;
    bool removed = false;
    {
        py::gil_scoped_release unlocked;
        removed = index.changeStore([&](index::FingerprintStore& store) {
            if (id) {
                ids.push_back(*id);
            } else {
                const std::string stored = index::storedTrackPath(name);
                for (const index::TrackInfo& t : store.tracks())
                    if (t.meta.path == name || t.meta.path == stored) ids.push_back(t.id);
            }
            return ids.size() == 1 && store.removeTrack(ids[0]);
        });
    }
    if (ids.size() > 1) {
        std::string list;
        for (const int64_t i : ids) {
            if (!list.empty()) list += ", ";
            list += std::to_string(i);
        }
        raise(PyExc_ValueError, name + " names " + std::to_string(ids.size()) + " tracks (ids " + list +
                                    "); remove one by its id");
    }
    if (!removed) raise(PyExc_KeyError, index.displayName() + ": no track " + name);
    return ids[0];
}

}  // namespace

void bindIndexChanges(py::class_<IndexStore>& index) {
    index.def("add", &add, py::arg("paths"), py::arg("progress"), py::arg("jobs"))
        .def("remove", &remove, py::arg("track"));
}

}  // namespace sonmark::python
