// A model of a catalogue's records learned from real fingerprints, to make
// large synthetic catalogues quickly: how often each part of a hash occurs,
// how many records each frame holds (which carries the records per second
// and the runs of frames with and without records), and how long tracks are.
#ifndef SONMARK_INDEX_BENCH_CATALOGUE_MODEL_H
#define SONMARK_INDEX_BENCH_CATALOGUE_MODEL_H

#include "index/landmark.h"

#include <cstdint>
#include <span>
#include <string>
#include <vector>

namespace sonmark::index::bench {

// Draws from a fixed discrete distribution in constant time.
class AliasTable {
public:
    AliasTable() = default;
    explicit AliasTable(std::span<const double> weights);
    // u: a uniform 64-bit random number.
    uint32_t draw(uint64_t u) const;
    size_t size() const { return prob_.size(); }

private:
    std::vector<uint32_t> prob_;  // acceptance threshold out of 2^32
    std::vector<uint32_t> alias_;
};

class CatalogueModel {
public:
    // Learns from the records of real tracks (each ordered by frame).
    explicit CatalogueModel(const std::vector<std::vector<Landmark>> &tracks);

    // The records of synthetic track `n` (a fixed function of n and the model).
    std::vector<Landmark> track(uint64_t n) const;
    // Its length in frames.
    uint32_t trackFrames(uint64_t n) const;

    // A few lines describing what was learned.
    std::string describe(int sampleRate) const;

private:
    // A hash is an anchor field (bits 13 and up), a pair field (bits 5 to
    // 12) and a frame distance (bits 0 to 4). The anchor field is drawn
    // from its own distribution, the pair field from its distribution among
    // hashes with anchors near it, the distance from its own.
    static constexpr int kAnchorShift = 13, kPairShift = 5, kAnchorGroupShift = 4;
    uint32_t drawHash(uint64_t &state) const;

    AliasTable anchors_, distances_;
    std::vector<AliasTable> pairsByGroup_;
    std::vector<std::vector<uint8_t>> frameCounts_;  // records per frame, per real track
    std::vector<uint32_t> lengths_;                  // frames of each real track
    double recordsPerFrame_ = 0, meanRun_ = 0, meanGap_ = 0, topHashShare_ = 0;
};

// splitmix64: a fast, good generator whose state is one integer.
inline uint64_t nextRandom(uint64_t &state)
{
    uint64_t z = (state += 0x9E3779B97F4A7C15ull);
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
    return z ^ (z >> 31);
}

} // namespace sonmark::index::bench

#endif
