/*
 * Feeds a clip to a collector and takes back its landmarks, resetting the collector first so one
 * can serve many clips. The tail is completed after the last samples and before the landmarks are
 * taken. After a first match, wantsMorePhases decides whether withMorePhases should run the clip
 * again from shifted starts and merge in what is new.
 */
#include "query_landmarks.h"

namespace sonmark::audio {

QueryLandmarks readQueryLandmarks(AudioSource& clip, index::LandmarkCollector& collector) {
    collector.reset();
    std::vector<int16_t> block(1 << 15);
    while (const size_t n = clip.read(block)) collector.feed(std::span<const int16_t>(block.data(), n));
    QueryLandmarks out;
    // Taken before completeTail, so the silence fed there stays out of the count.
    out.samples = collector.sampleCount();
    collector.completeTail();
    out.records = collector.landmarks();
    return out;
}

std::vector<index::Landmark> queryLandmarks(std::span<const int16_t> clip, index::LandmarkCollector& collector) {
    collector.reset();
    collector.feed(clip);
    collector.completeTail();
    return collector.landmarks();
}

std::vector<index::Landmark> withMorePhases(std::span<const int16_t> clip, std::span<const index::Landmark> first,
                                            index::LandmarkCollector& collector) {
    std::vector<index::Landmark> all(first.begin(), first.end());
    const auto hashThenFrame = [](const index::Landmark& a, const index::Landmark& b) {
        return a.hash != b.hash ? a.hash < b.hash : a.frame < b.frame;
    };
    for (const int shift : kMorePhaseShifts) {
        if (clip.size() <= static_cast<size_t>(shift)) continue;
        const std::vector<index::Landmark> shifted = queryLandmarks(clip.subspan(static_cast<size_t>(shift)), collector);
        // Sorted anew for each shift, so records added by earlier shifts count as known. Records
        // of the same shift are not compared with each other.
        std::vector<index::Landmark> byHash(all);
        std::sort(byHash.begin(), byHash.end(), hashThenFrame);
        for (const index::Landmark& l : shifted) {
            // The records so far of this hash from the frame before l's on.
            const index::Landmark from{l.frame == 0 ? 0 : l.frame - 1, l.hash};
            const auto it = std::lower_bound(byHash.begin(), byHash.end(), from, hashThenFrame);
            // The search gives the lowest frame that qualifies, so one check is enough: for frame
            // 10 it starts at 9, and a hit up to 11 means known.
            const bool known = it != byHash.end() && it->hash == l.hash && it->frame <= l.frame + 1;
            if (!known) all.push_back(l);
        }
    }
    std::sort(all.begin(), all.end(), [](const index::Landmark& a, const index::Landmark& b) {
        return a.frame != b.frame ? a.frame < b.frame : a.hash < b.hash;
    });
    return all;
}

bool wantsMorePhases(const index::MatchResult& first, int sampleRate) {
    // With a threshold of 20, a best score of 11 stops here (18.7) and 12 goes on (20.4).
    if (first.bestScore * kMorePhasesGain < first.threshold) return false;
    const int clear = std::max(2 * index::defaultScoreThreshold(sampleRate), first.threshold * 3 / 2);
    return first.bestScore < clear || !first.alternatives.empty();
}

}  // namespace sonmark::audio
