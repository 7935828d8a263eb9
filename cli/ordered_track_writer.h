// Stores the tracks of an `index add` in the order of its inputs, however
// the workers finish them, and in batches: a store that writes batches
// (the segment store) writes each as one segment, far faster than track by
// track, and a track is reported only once its batch is durable.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <span>
#include <vector>

#include "index/fingerprint_store.h"

namespace sonmark::cli {

class OrderedTrackWriter {
public:
    // Called for every stored (or already indexed) track, in input order,
    // under the writer's lock.
    using Stored = std::function<void(size_t input, const index::TrackMeta& meta, const index::AddResult& result)>;

    // Makes the store when the first batch is written (so that an add that
    // stores nothing creates no index).
    using StoreMaker = std::function<index::FingerprintStore&()>;

    // Looks at a track just before it is stored, in input order, with every
    // earlier track stored: a result in place of storing it, or nothing to
    // store it. A writer with a screen stores one track at a time.
    using Screen = std::function<std::optional<index::AddResult>(size_t input, const index::TrackMeta& meta,
                                                                 std::span<const index::Landmark> landmarks)>;

    OrderedTrackWriter(StoreMaker store, Stored stored, Screen screen = nullptr, size_t batchRecords = 2000000,
                       std::chrono::milliseconds batchAge = std::chrono::milliseconds(500));

    // Input `input` gave this track. Writes a batch when enough is ready;
    // throws what the store throws (the tracks of that batch are not stored).
    void submit(size_t input, index::TrackMeta meta, std::vector<index::Landmark> landmarks);
    // Input `input` gives no track (unreadable, or skipped before decoding).
    void pass(size_t input);
    // Writes what is ready.
    void finish();

private:
    struct Track {
        index::TrackMeta meta;
        std::vector<index::Landmark> landmarks;
        bool passed = false;
    };
    void collectReady();
    void write();

    StoreMaker store_;
    Stored stored_;
    Screen screen_;
    size_t batchRecords_;
    std::chrono::milliseconds batchAge_;
    std::mutex mutex_;
    std::map<size_t, Track> waiting_;  // finished out of order
    size_t nextInput_ = 0;
    std::vector<std::pair<size_t, Track>> batch_;
    size_t records_ = 0;
    bool wroteAny_ = false;
    std::chrono::steady_clock::time_point batchStarted_;
};

}  // namespace sonmark::cli
