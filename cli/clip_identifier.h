// Identifies one clip against an open index: the query path shared by
// `sonmark identify` and the HTTP service, so both give the same answers.
#pragma once

#include <cstdint>
#include <span>
#include <string>

#include "index/fingerprint_store.h"
#include "index/landmark_collector.h"
#include "match_writer.h"

namespace sonmark::cli {

// Identification uses the start of a clip, so that an endless input (a
// stream, a device) costs bounded time and memory; the rest is not read.
inline constexpr double kDefaultClipSeconds = 120;

struct IdentifyOptions {
    int top = 1;
    int threshold = 0;          // 0: chosen per clip (index::scoreThreshold)
    bool raw = false;           // the clip is signed 16-bit little-endian mono at the index's rate
    bool timing = false;        // fill the processor times of the answer
    bool speedSearch = false;
    // Clips near the threshold are matched again on grids shifted by a
    // fraction of a hop (audio::matchOnMorePhases); speed search tries one.
    bool morePhases = false;
    // A best score below the threshold is checked against the
    // reference's audio (match_verifier.h); not with speed search.
    bool verify = true;
    double speedRangePercent = 3;
    double speedStepPercent = 0.5;
    double clipSeconds = kDefaultClipSeconds;  // of the clip's start used
    // Seconds of audio in the index, for the automatic threshold; 0: asked
    // of the store for each clip.
    double indexSeconds = 0;
};

// Reads, fingerprints and matches one clip (a path, or - for standard input)
// at the index's rate. A clip that cannot be read gives an answer with its
// error set; store failures throw index::StoreError. The collector (one
// library handle) is reused across clips. Only the first clipSeconds are
// read; the answer says whether the clip went on.
ClipAnswer identifyClip(index::FingerprintStore& store, const std::string& clip,
                        const IdentifyOptions& options, index::LandmarkCollector& collector);

// The same for a clip already decoded at the index's rate; `name` stands for
// the clip in the answer.
ClipAnswer identifySamples(index::FingerprintStore& store, const std::string& name, std::span<const int16_t> samples,
                           const IdentifyOptions& options, index::LandmarkCollector& collector);

}  // namespace sonmark::cli
