/*
 * Decides whether a track's records identify an indexed track by matching excerpts of them one
 * after another. The first excerpt's match sets the track and offset, and each later one must
 * agree with it or the search ends at once with no result. The records must be sorted by frame,
 * since both the length and the excerpts' bounds are taken from that order.
 */
#include "index/duplicate_finder.h"

#include "index/matcher.h"

#include <algorithm>
#include <cmath>
#include <vector>

namespace sonmark::index {
namespace {

constexpr double kExcerptSeconds = 10;
constexpr double kExcerptPlaces[] = {0.25, 0.5, 0.75};
constexpr double kSameAlignmentSeconds = 1.0;
// Candidates looked through for one excerpt: a track excluded may fill
// several of them (a repeated passage).
constexpr int kCandidates = 16;

} // namespace

std::optional<Duplicate> findDuplicate(FingerprintStore &store, std::span<const Landmark> records, int sampleRate,
                                       std::optional<int64_t> exclude, double indexSeconds)
{
    if (records.empty())
        return std::nullopt;
    const double framesPerSecond = static_cast<double>(sampleRate) / kHopSamples;
    const uint32_t last = records.back().frame;
    const auto excerptFrames = static_cast<uint32_t>(kExcerptSeconds * framesPerSecond);
    std::vector<std::pair<uint32_t, uint32_t>> excerpts;  // [first, end) frames
    // This bound also keeps the unsigned subtraction below from wrapping: with 100-frame excerpts
    // and last = 200, the first starts at 50 - 50 = 0, the others at 50 and 100.
    if (last < 2 * excerptFrames) {
        excerpts.push_back({0, last + 1});
    } else {
        for (const double place : kExcerptPlaces) {
            const auto first = static_cast<uint32_t>(place * last) - excerptFrames / 2;
            excerpts.push_back({first, first + excerptFrames});
        }
    }
    // Settled once, so that every excerpt is matched with the same index size and the store is
    // asked at most once.
    const double seconds = indexSeconds > 0 ? indexSeconds : store.stats().seconds;
    std::optional<Duplicate> found;
    for (const auto &[first, end] : excerpts) {
        const auto lo = std::lower_bound(records.begin(), records.end(), first,
                                         [](const Landmark &l, uint32_t f) { return l.frame < f; });
        const auto hi = std::lower_bound(lo, records.end(), end,
                                         [](const Landmark &l, uint32_t f) { return l.frame < f; });
        // The records keep frame numbers counted from the track's start, not the excerpt's, which
        // makes the offsets of different excerpts comparable.
        const MatchResult r = matchLandmarks(store, std::span<const Landmark>(lo, hi),
                                             {.top = kCandidates, .indexSeconds = seconds}, sampleRate);
        // Only the first candidate other than the excluded track counts; when it disagrees, no
        // later one is tried.
        const auto m = std::find_if(r.matches.begin(), r.matches.end(),
                                    [&](const MatchCandidate &c) { return !exclude || c.track != *exclude; });
        if (m == r.matches.end())
            return std::nullopt;
        if (!found) {
            found = Duplicate{m->track, m->offsetSeconds, m->score};
            continue;
        }
        if (m->track != found->track || std::abs(m->offsetSeconds - found->offsetSeconds) > kSameAlignmentSeconds)
            return std::nullopt;
        found->score = std::min(found->score, m->score);
    }
    return found;
}

} // namespace sonmark::index
