/*
 * Learns from real tracks how many records each frame has and how the hash fields are spread, then
 * generates synthetic tracks from that. The constructor does the counting and builds the weighted
 * tables; drawing afterwards changes nothing in the model. The random state of a track is derived
 * from its number, so a number gives the same track each time. At least one input track must have
 * records, as lengths are chosen modulo the number of those kept.
 */
#include "index/bench/catalogue_model.h"

#include <algorithm>
#include <cstdio>
#include <map>
#include <numeric>

namespace sonmark::index::bench {

AliasTable::AliasTable(std::span<const double> weights) : prob_(weights.size()), alias_(weights.size())
{
    // Vose's method.
    const double total = std::accumulate(weights.begin(), weights.end(), 0.0);
    const size_t n = weights.size();
    std::vector<double> scaled(n);
    std::vector<uint32_t> small, large;
    for (size_t i = 0; i < n; ++i) {
        // Scaled to a mean of 1 per column. Weights 1 and 3 become 0.5 and 1.5: column 0 keeps
        // half of its draws and passes the other half to 1, which drops to 1.0 and is full.
        scaled[i] = weights[i] / total * static_cast<double>(n);
        (scaled[i] < 1 ? small : large).push_back(static_cast<uint32_t>(i));
    }
    while (!small.empty() && !large.empty()) {
        const uint32_t s = small.back(), l = large.back();
        small.pop_back();
        prob_[s] = static_cast<uint32_t>(std::min(scaled[s], 1.0) * 4294967295.0);
        alias_[s] = l;
        scaled[l] -= 1 - scaled[s];
        if (scaled[l] < 1) {
            large.pop_back();
            small.push_back(l);
        }
    }
    // What is left in either list is a full column up to rounding, so it yields itself; draw()
    // compares with <=, which makes UINT32_MAX pass for any value.
    for (uint32_t i : small)
        prob_[i] = UINT32_MAX, alias_[i] = i;
    for (uint32_t i : large)
        prob_[i] = UINT32_MAX, alias_[i] = i;
}

uint32_t AliasTable::draw(uint64_t u) const
{
    // The high half of u picks the column and the low half is held against its threshold, so one
    // number serves both. With 4 columns a high half of 0xC0000000 gives column 3.
    const auto column = static_cast<uint32_t>((u >> 32) * prob_.size() >> 32);
    return static_cast<uint32_t>(u) <= prob_[column] ? column : alias_[column];
}

CatalogueModel::CatalogueModel(const std::vector<std::vector<Landmark>> &tracks)
{
    std::vector<double> anchor(1u << (22 - kAnchorShift), 0.0), distance(1u << kPairShift, 0.0);
    const size_t groups = anchor.size() >> kAnchorGroupShift;
    std::vector<std::vector<double>> pairs(groups, std::vector<double>(1u << (kAnchorShift - kPairShift), 0.0));
    std::map<uint32_t, uint64_t> perHash;
    uint64_t records = 0, frames = 0, runs = 0, runFrames = 0, gaps = 0, gapFrames = 0;
    for (const auto &t : tracks) {
        if (t.empty())
            continue;
        // Sized by the last record, so a track must be ordered by frame.
        std::vector<uint8_t> counts(t.back().frame + 1, 0);
        for (const Landmark &l : t) {
            counts[l.frame] = static_cast<uint8_t>(std::min(255, counts[l.frame] + 1));
            anchor[l.hash >> kAnchorShift] += 1;
            // Table sizes follow the shift constants but the masks 0xFF and 31 are literals, so
            // they must be changed together.
            pairs[(l.hash >> kAnchorShift) >> kAnchorGroupShift][(l.hash >> kPairShift) & 0xFF] += 1;
            distance[l.hash & 31] += 1;
            ++perHash[l.hash];
        }
        records += t.size();
        frames += counts.size();
        for (size_t i = 0; i < counts.size();) {
            size_t j = i;
            // Walks stretches of frames with and without records: counts 2, 1, 0, 0, 3 give 2 runs
            // over 3 frames and 1 gap over 2.
            while (j < counts.size() && (counts[j] > 0) == (counts[i] > 0))
                ++j;
            (counts[i] > 0 ? runs : gaps) += 1;
            (counts[i] > 0 ? runFrames : gapFrames) += j - i;
            i = j;
        }
        lengths_.push_back(static_cast<uint32_t>(counts.size()));
        frameCounts_.push_back(std::move(counts));
    }
    // A group without data draws from the whole catalogue's pair fields.
    std::vector<double> allPairs(pairs.front().size(), 0.0);
    for (const auto &g : pairs)
        for (size_t i = 0; i < g.size(); ++i)
            allPairs[i] += g[i];
    for (auto &g : pairs) {
        // Fewer than 100 records also counts as too little data. allPairs is complete before this
        // loop, so replaced groups do not distort it.
        if (std::accumulate(g.begin(), g.end(), 0.0) < 100)
            g = allPairs;
        pairsByGroup_.emplace_back(g);
    }
    anchors_ = AliasTable(anchor);
    distances_ = AliasTable(distance);
    recordsPerFrame_ = static_cast<double>(records) / static_cast<double>(frames);
    meanRun_ = runs ? static_cast<double>(runFrames) / static_cast<double>(runs) : 0;
    meanGap_ = gaps ? static_cast<double>(gapFrames) / static_cast<double>(gaps) : 0;
    std::vector<uint64_t> counts;
    for (const auto &[h, c] : perHash)
        counts.push_back(c);
    std::sort(counts.rbegin(), counts.rend());
    const size_t top = std::max<size_t>(1, counts.size() / 100);
    topHashShare_ = static_cast<double>(std::accumulate(counts.begin(), counts.begin() + static_cast<long>(top), 0ull)) /
                    static_cast<double>(records);
}

uint32_t CatalogueModel::drawHash(uint64_t &state) const
{
    const uint32_t a = anchors_.draw(nextRandom(state));
    // The pair field depends on the anchor's group, so the anchor is drawn first; the distance is
    // drawn without regard to either.
    const uint32_t p = pairsByGroup_[a >> kAnchorGroupShift].draw(nextRandom(state));
    const uint32_t d = distances_.draw(nextRandom(state));
    return a << kAnchorShift | p << kPairShift | d;
}

uint32_t CatalogueModel::trackFrames(uint64_t n) const
{
    // Same seed and first draw as in track(), so the length matches without generating the track;
    // change both together.
    uint64_t state = n * 0x2545F4914F6CDD1Dull + 1;
    return lengths_[nextRandom(state) % lengths_.size()];
}

std::vector<Landmark> CatalogueModel::track(uint64_t n) const
{
    uint64_t state = n * 0x2545F4914F6CDD1Dull + 1;
    const uint32_t frames = lengths_[nextRandom(state) % lengths_.size()];
    // The records per frame of one real track, from a random start and
    // around again when the length needs it.
    const auto &counts = frameCounts_[nextRandom(state) % frameCounts_.size()];
    size_t at = nextRandom(state) % counts.size();
    std::vector<Landmark> out;
    out.reserve(static_cast<size_t>(frames * recordsPerFrame_ * 1.2));
    std::vector<uint32_t> hashes;
    for (uint32_t f = 0; f < frames; ++f) {
        hashes.clear();
        for (int k = 0; k < counts[at]; ++k)
            hashes.push_back(drawHash(state));
        std::sort(hashes.begin(), hashes.end());
        // A hash drawn twice in a frame is kept once, so a frame can end up with fewer records
        // than its count.
        hashes.erase(std::unique(hashes.begin(), hashes.end()), hashes.end());
        for (uint32_t h : hashes)
            out.push_back({f, h});
        if (++at == counts.size())
            at = 0;
    }
    return out;
}

std::string CatalogueModel::describe(int sampleRate) const
{
    uint64_t frames = 0;
    for (uint32_t l : lengths_)
        frames += l;
    // Frames are one hop apart, so this rate turns per-frame figures into records per second and
    // track lengths into seconds.
    const double framesPerSecond = static_cast<double>(sampleRate) / kHopSamples;
    char text[400];
    std::snprintf(text, sizeof text,
                  "model from %zu real tracks: %.1f records/s, runs of %.1f frames with records and %.1f without,"
                  " mean track %.0f s, the most common 1%% of hashes hold %.1f%% of records",
                  lengths_.size(), recordsPerFrame_ * framesPerSecond, meanRun_, meanGap_,
                  static_cast<double>(frames) / static_cast<double>(lengths_.size()) / framesPerSecond,
                  100 * topHashShare_);
    return text;
}

} // namespace sonmark::index::bench
