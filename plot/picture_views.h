// What the pictures show besides their model: titles, axes and the match.
// Kept apart from the drawing (cairo) so the command line can fill them in
// without the pictures' module loaded.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "index/landmark.h"
#include "index/matcher.h"

namespace sonmark::plot {

// The constellation picture of an excerpt.
struct ConstellationView {
    std::string title;          // usually the file name
    int rate = 0;               // analysis rate: sets the seconds and Hz of the axes
    double fromSeconds = 0;     // the time axis
    double toSeconds = 0;
};

// The match picture of a clip.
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

}  // namespace sonmark::plot
