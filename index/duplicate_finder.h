// Whether a track identifies as one already indexed: the same recording
// re-encoded, cut a little differently or renamed, which content hashes of
// the decoded samples cannot see.
#ifndef SONMARK_INDEX_DUPLICATE_FINDER_H
#define SONMARK_INDEX_DUPLICATE_FINDER_H

#include "index/fingerprint_store.h"
#include "index/landmark.h"

#include <cstdint>
#include <optional>
#include <span>

namespace sonmark::index {

struct Duplicate {
    int64_t track = 0;          // the indexed track it identifies as
    double offsetSeconds = 0;   // where the new track's start lies in it
    int score = 0;              // the weakest excerpt's score
};

// Excerpts of the track's records (10 s at a quarter, a half and three
// quarters of its length; the whole of a short track) are matched against
// the index; it is a duplicate when every excerpt matches the same track at
// one alignment (offsets within 1 s). One shared passage, as two cues of a
// score may have, is not enough. `exclude`: a track not to report (the
// track itself, when it is already indexed).
std::optional<Duplicate> findDuplicate(FingerprintStore &store, std::span<const Landmark> records, int sampleRate,
                                       std::optional<int64_t> exclude = std::nullopt, double indexSeconds = 0);

} // namespace sonmark::index

#endif
