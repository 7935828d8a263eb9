#include "ordered_track_writer.h"

namespace sonmark::cli {

OrderedTrackWriter::OrderedTrackWriter(StoreMaker store, Stored stored, Screen screen, size_t batchRecords,
                                       std::chrono::milliseconds batchAge)
    : store_(std::move(store)),
      stored_(std::move(stored)),
      screen_(std::move(screen)),
      batchRecords_(screen_ ? 0 : batchRecords),
      batchAge_(batchAge) {}

void OrderedTrackWriter::submit(size_t input, index::TrackMeta meta, std::vector<index::Landmark> landmarks) {
    std::lock_guard lock(mutex_);
    waiting_[input] = Track{std::move(meta), std::move(landmarks), false};
    collectReady();
    // The first track goes at once, so that the index exists and a reader
    // of the output sees progress; then batches of about batchAge.
    if (!batch_.empty() && (!wroteAny_ || records_ >= batchRecords_ ||
                            std::chrono::steady_clock::now() - batchStarted_ >= batchAge_))
        write();
}

void OrderedTrackWriter::pass(size_t input) {
    std::lock_guard lock(mutex_);
    waiting_[input] = Track{{}, {}, true};
    collectReady();
}

void OrderedTrackWriter::finish() {
    std::lock_guard lock(mutex_);
    collectReady();
    if (!batch_.empty()) write();
}

void OrderedTrackWriter::collectReady() {
    for (auto it = waiting_.find(nextInput_); it != waiting_.end(); it = waiting_.find(++nextInput_)) {
        if (!it->second.passed) {
            if (batch_.empty()) batchStarted_ = std::chrono::steady_clock::now();
            records_ += it->second.landmarks.size();
            batch_.emplace_back(it->first, std::move(it->second));
        }
        waiting_.erase(it);
    }
}

void OrderedTrackWriter::write() {
    std::vector<std::pair<size_t, Track>> batch;
    batch.swap(batch_);
    wroteAny_ = true;
    records_ = 0;
    if (screen_) {
        for (const auto& [input, track] : batch) {
            std::optional<index::AddResult> result = screen_(input, track.meta, track.landmarks);
            if (!result) {
                const index::TrackToAdd one{track.meta, track.landmarks};
                result = store_().addTracks({&one, 1}).front();
            }
            stored_(input, track.meta, *result);
        }
        return;
    }
    std::vector<index::TrackToAdd> adds;
    adds.reserve(batch.size());
    for (const auto& [input, track] : batch) adds.push_back({track.meta, track.landmarks});
    const std::vector<index::AddResult> results = store_().addTracks(adds);
    for (size_t k = 0; k < batch.size(); ++k) stored_(batch[k].first, batch[k].second.meta, results[k]);
}

}  // namespace sonmark::cli
