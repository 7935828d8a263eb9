// The monitor from Python: a long stream (a file, standard input, or blocks
// of samples handed in) watched for indexed tracks, with the events
// `sonmark monitor --format json` prints.
#include <pybind11/pybind11.h>

#include <map>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "audio/audio_source.h"
#include "index/sample_monitor.h"
#include "index_store.h"
#include "python_path.h"
#include "sample_array.h"

namespace sonmark::python {
namespace {

// Samples decoded per read: about a second at 8000 Hz, so events reach
// Python soon after the stream decides them.
constexpr size_t kReadSamples = 8192;

bool within(double x, double low, double high) { return x >= low && x <= high; }  // false for NaN

class StreamWatch {
public:
    // path: the stream to read, or None when the caller feeds samples.
    StreamWatch(IndexStore& index, const py::object& path, bool raw, double windowSeconds, double stepSeconds,
                int threshold)
        : index_(index) {
        // The ranges of the tool's --window and --step.
        if (!within(windowSeconds, 2, 60))
            throw py::value_error("window must be 2 to 60 seconds, got " + std::to_string(windowSeconds));
        if (!within(stepSeconds, 0.1, 10))
            throw py::value_error("step must be 0.1 to 10 seconds, got " + std::to_string(stepSeconds));
        if (threshold < 0)
            throw py::value_error("threshold must be 0 (the default) or more, got " + std::to_string(threshold));
        const std::string input = path.is_none() ? std::string() : pathArgument(path);
        py::gil_scoped_release unlocked;
        index_.requireOpen();
        if (!path.is_none()) source_ = audio::openAudioSource(input, {.rate = index_.rate(), .raw = raw});
        index_.withStore([&](index::FingerprintStore& store) {
            monitor_ = std::make_unique<index::SampleMonitor>(store, index::MonitorOptions{
                                                                         .sampleRate = index_.rate(),
                                                                         .windowSeconds = windowSeconds,
                                                                         .stepSeconds = stepSeconds,
                                                                         .threshold = threshold,
                                                                         .speeds = {}});
        });
    }

    // The events of the next samples read from the stream; None at its end,
    // after the events of the end.
    py::object read() {
        if (!source_) throw py::value_error("this monitor is fed samples, it reads no stream");
        std::vector<index::SegmentEvent> events;
        bool ended = false;
        {
            py::gil_scoped_release unlocked;
            if (!finished_) {
                std::vector<int16_t> block(kReadSamples);
                size_t n = 0;
                try {
                    n = source_->read(block);
                } catch (...) {
                    finished_ = true;  // a source that threw must not be read again
                    throw;
                }
                block.resize(n);
                events = n ? feedLocked(block) : finishLocked();
            } else {
                ended = true;
            }
        }
        if (ended) return py::none();
        return eventsToPython(events);
    }

    py::list feed(const py::object& samplesObject) {
        const std::span<const int16_t> samples = sampleView(samplesObject);
        if (source_) throw py::value_error("this monitor reads its stream, it takes no samples");
        std::vector<index::SegmentEvent> events;
        {
            py::gil_scoped_release unlocked;
            events = feedLocked(samples);
        }
        return eventsToPython(events);
    }

    py::list finish() {
        std::vector<index::SegmentEvent> events;
        {
            py::gil_scoped_release unlocked;
            events = finishLocked();
        }
        return eventsToPython(events);
    }

    void close() {
        py::gil_scoped_release unlocked;
        finished_ = true;
        source_.reset();
    }

private:
    std::vector<index::SegmentEvent> feedLocked(std::span<const int16_t> samples) {
        if (finished_) throw py::value_error("the monitor has finished");
        return withTracks([&] { return monitor_->feed(samples); });
    }

    std::vector<index::SegmentEvent> finishLocked() {
        if (finished_) throw py::value_error("the monitor has finished");
        finished_ = true;
        return withTracks([&] { return monitor_->finish(); });
    }

    // Runs a step of the monitor with the store locked (it queries the
    // store) and looks up the tracks its events name.
    template <typename F>
    std::vector<index::SegmentEvent> withTracks(F&& step) {
        return index_.withStore([&](index::FingerprintStore& store) {
            std::vector<index::SegmentEvent> events = step();
            for (const index::SegmentEvent& e : events) {
                if (tracks_.count(e.track)) continue;
                const auto t = store.track(e.track);
                tracks_.emplace(e.track, t ? *t : index::TrackInfo{e.track, {}, 0});
            }
            return events;
        });
    }

    py::list eventsToPython(const std::vector<index::SegmentEvent>& events) const {
        py::list out;
        for (const index::SegmentEvent& e : events) {
            const index::TrackInfo& t = tracks_.at(e.track);
            // A resume withdraws the end before it: the segment goes on.
            const bool resume = e.kind == index::SegmentEvent::Kind::kResume;
            const bool start = e.kind == index::SegmentEvent::Kind::kStart || resume;
            py::dict d;
            d["event"] = resume ? "resume" : start ? "start" : "end";
            d["track"] = e.track;
            d["path"] = pathText(t.meta.path);
            d["title"] = tagText(t.meta.title);
            d["artist"] = tagText(t.meta.artist);
            d["stream_start"] = e.streamStart;
            d["track_start"] = e.trackStart;
            d["score"] = e.score;
            d["reported_at"] = e.reportedAt;
            d["stream_end"] = start ? py::object(py::none()) : py::float_(e.streamEnd);
            d["track_end"] = start ? py::object(py::none()) : py::float_(e.trackEnd);
            out.append(d);
        }
        return out;
    }

    IndexStore& index_;  // kept alive by the Python object that made this one
    std::unique_ptr<audio::AudioSource> source_;
    std::unique_ptr<index::SampleMonitor> monitor_;  // used only while the index is open
    std::map<int64_t, index::TrackInfo> tracks_;
    bool finished_ = false;
};

}  // namespace

void bindMonitor(py::module_& m, py::class_<IndexStore>& index) {
    py::class_<StreamWatch>(m, "StreamWatch", "The state of one monitored stream; use sonmark.Index.monitor.")
        .def("read", &StreamWatch::read)
        .def("feed", &StreamWatch::feed, py::arg("samples"))
        .def("finish", &StreamWatch::finish)
        .def("close", &StreamWatch::close);
    index.def(
        "watch",
        [](IndexStore& store, const py::object& path, bool raw, double window, double step, int threshold) {
            return std::make_unique<StreamWatch>(store, path, raw, window, step, threshold);
        },
        py::arg("path"), py::arg("raw"), py::arg("window"), py::arg("step"), py::arg("threshold"),
        py::keep_alive<0, 1>());
}

}  // namespace sonmark::python
