// The records a clip is identified by. A query ends where the clip ends, so
// silence is fed after it (LandmarkCollector::completeTail) and its last
// frames anchor records too. `sonmark identify`, the match picture, the HTTP
// service and the Python module all query with these, so their answers agree.
#pragma once

#include <algorithm>
#include <cstdint>
#include <span>
#include <vector>

#include "audio_source.h"
#include "index/landmark.h"
#include "index/landmark_collector.h"
#include "index/matcher.h"

namespace sonmark::audio {

struct QueryLandmarks {
    std::vector<index::Landmark> records;
    uint64_t samples = 0;  // of the clip, the silence after it not counted
};

// Reads the source to its end (wrap it in a SampleLimit to use a clip's
// start). The collector (one library handle) is reset and may be reused.
QueryLandmarks readQueryLandmarks(AudioSource& clip, index::LandmarkCollector& collector);

// The same for samples already decoded at the index's rate.
std::vector<index::Landmark> queryLandmarks(std::span<const int16_t> clip, index::LandmarkCollector& collector);

// More frame phases, for clips near the threshold. The library's two grids
// lie half a hop apart, so a clip's frames fall up to a quarter hop (128
// samples) from the nearest indexed frames, and a peak near the edge of its
// neighbourhood or a target nearly as strong as another comes out otherwise
// than in the reference. The clip's grids shifted by 64, 128 and 192
// samples lie closer to the indexed ones where the first grids were far, so
// records the first grids lost appear on them. Measured (docs/robustness.md):
// near-threshold scores grow by a fifth (median) on noisy clips, but by
// half on music that shares material with an indexed track, which is what
// the threshold's floor keeps out; on the second corpus a 10 s clip of such
// music reached the threshold. So it is an option (identify --more-phases),
// not the default.
inline constexpr int kMorePhaseShifts[] = {128, 64, 192};

// The clip's records with those of the shifted grids that are new: a record
// whose hash is already there within a frame is the same evidence (the
// matcher counts each record of a window once) and is left out. Frames are
// counted from each shifted start, up to a quarter frame early, which the
// matcher's offset tolerance absorbs. Ordered by frame then hash.
std::vector<index::Landmark> withMorePhases(std::span<const int16_t> clip, std::span<const index::Landmark> first,
                                            index::LandmarkCollector& collector);

// The more phases raise a score by at most about this factor (measured
// 1.67), so a first best score below threshold / kMorePhasesGain cannot
// reach the threshold: most clips that are not in the index stop there. A
// first answer is clear when its best score is twice the least threshold of
// the rate and half again the clip's own, with no close alternative: that
// cannot change either. Only answers in between pay for the more phases.
inline constexpr double kMorePhasesGain = 1.7;
bool wantsMorePhases(const index::MatchResult& first, int sampleRate);

// Matches a clip's records (match: records -> MatchResult), and again with
// the more phases added when the first answer is near the threshold.
template <class Match>
index::MatchResult matchOnMorePhases(std::span<const int16_t> clip, const std::vector<index::Landmark>& records,
                                     index::LandmarkCollector& collector, int sampleRate, Match match) {
    index::MatchResult result = match(std::span<const index::Landmark>(records));
    if (!wantsMorePhases(result, sampleRate)) return result;
    const std::vector<index::Landmark> all = withMorePhases(clip, records, collector);
    return match(std::span<const index::Landmark>(all));
}

}  // namespace sonmark::audio
