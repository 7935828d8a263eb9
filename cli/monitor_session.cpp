#include "monitor_session.h"

#include <nlohmann/json.hpp>

namespace sonmark::cli {

namespace {

std::vector<std::unique_ptr<audio::StreamingSpeedUndo>> resamplersFor(const index::MonitorOptions& options) {
    std::vector<std::unique_ptr<audio::StreamingSpeedUndo>> out;
    for (const double speed : options.speeds)
        out.push_back(speed == 1.0 ? nullptr : std::make_unique<audio::StreamingSpeedUndo>(options.sampleRate, speed));
    return out;
}

std::vector<index::SpeedUndo> undoFunctions(const std::vector<std::unique_ptr<audio::StreamingSpeedUndo>>& resamplers) {
    std::vector<index::SpeedUndo> out;
    for (const auto& r : resamplers) {
        if (!r) {
            out.emplace_back();
            continue;
        }
        audio::StreamingSpeedUndo* undo = r.get();
        out.emplace_back([undo](std::span<const int16_t> block, std::vector<int16_t>& samples) { undo->feed(block, samples); });
    }
    return out;
}

}  // namespace

MonitorSession::MonitorSession(index::FingerprintStore& store, const index::MonitorOptions& options,
                               MonitorEventSink sink)
    : store_(store),
      resamplers_(resamplersFor(options)),
      monitor_(store, options, undoFunctions(resamplers_)),
      sink_(std::move(sink)) {}

void MonitorSession::feed(std::span<const int16_t> samples) { emit(monitor_.feed(samples)); }

void MonitorSession::finish() { emit(monitor_.finish()); }

void MonitorSession::emit(const std::vector<index::SegmentEvent>& events) {
    for (const index::SegmentEvent& e : events) {
        if (e.kind == index::SegmentEvent::Kind::kUnknown) {
            sink_(e, index::TrackInfo{});
            continue;
        }
        auto it = tracks_.find(e.track);
        if (it == tracks_.end()) {
            it = tracks_.emplace(e.track, index::listedTrack(store_, e.track)).first;
        }
        sink_(e, it->second);
    }
}

std::string monitorEventJson(const index::SegmentEvent& e, const index::TrackInfo& t) {
    if (e.kind == index::SegmentEvent::Kind::kUnknown) {
        const nlohmann::json j{{"event", "unknown"},
                               {"stream_start", e.streamStart},
                               {"stream_end", e.streamEnd},
                               {"reported_at", e.reportedAt}};
        return j.dump();
    }
    const bool resume = e.kind == index::SegmentEvent::Kind::kResume;
    const bool start = e.kind == index::SegmentEvent::Kind::kStart || resume;
    nlohmann::json j{{"event", resume ? "resume" : start ? "start" : "end"},
                     {"track", e.track},
                     {"path", t.meta.path},
                     {"title", t.meta.title},
                     {"artist", t.meta.artist},
                     {"stream_start", e.streamStart},
                     {"track_start", e.trackStart},
                     {"score", e.score},
                     {"reported_at", e.reportedAt}};
    if (e.speed != 1.0) j["speed"] = e.speed;  // speed search found it played faster or slower
    if (!start) {
        j["stream_end"] = e.streamEnd;
        j["track_end"] = e.trackEnd;
    }
    return j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

}  // namespace sonmark::cli
