#include "monitor_session.h"

#include <nlohmann/json.hpp>

namespace sonmark::cli {

MonitorSession::MonitorSession(index::FingerprintStore& store, const index::MonitorOptions& options,
                               MonitorEventSink sink)
    : store_(store), monitor_(store, options), sink_(std::move(sink)) {}

void MonitorSession::feed(std::span<const int16_t> samples) { emit(monitor_.feed(samples)); }

void MonitorSession::finish() { emit(monitor_.finish()); }

void MonitorSession::emit(const std::vector<index::SegmentEvent>& events) {
    for (const index::SegmentEvent& e : events) {
        auto it = tracks_.find(e.track);
        if (it == tracks_.end()) {
            it = tracks_.emplace(e.track, index::listedTrack(store_, e.track)).first;
        }
        sink_(e, it->second);
    }
}

std::string monitorEventJson(const index::SegmentEvent& e, const index::TrackInfo& t) {
    const bool start = e.kind == index::SegmentEvent::Kind::kStart;
    nlohmann::json j{{"event", start ? "start" : "end"},
                     {"track", e.track},
                     {"path", t.meta.path},
                     {"title", t.meta.title},
                     {"artist", t.meta.artist},
                     {"stream_start", e.streamStart},
                     {"track_start", e.trackStart},
                     {"score", e.score},
                     {"reported_at", e.reportedAt}};
    if (!start) {
        j["stream_end"] = e.streamEnd;
        j["track_end"] = e.trackEnd;
    }
    return j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

}  // namespace sonmark::cli
