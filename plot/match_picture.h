// The match picture: how the votes of a query fall on the offsets of its
// best track, with the winning offset marked, and the clip's and the
// track's landmarks on one time axis, the aligned ones highlighted.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "canvas.h"
#include "index/landmark.h"
#include "index/matcher.h"

namespace sonmark::plot {

struct MatchView {
    std::string clipName;
    std::string trackName;             // empty when the index has no vote for the clip
    int rate = 0;                      // the index's analysis rate
    double clipSeconds = 0;
    std::vector<index::Landmark> clipLandmarks;
    std::vector<index::TrackVote> votes;  // of the best track
    int64_t offsetFrames = 0;          // the winning offset
    int score = 0;
    int threshold = 0;
};

void drawMatch(const Canvas& canvas, const MatchView& view);

}  // namespace sonmark::plot
