// `sonmark plot`: PNG pictures of what the fingerprinter sees in a file, and
// of how a clip matches the index.
#pragma once

#include <memory>
#include <string>

#include "command.h"
#include "index/fingerprint_store.h"
#include "plot/picture_views.h"

namespace sonmark::cli {

std::unique_ptr<Command> makePlotCommand();

// Fills the match view's best track (whatever its score), its votes and its
// offset, from the view's clip landmarks (audio::queryLandmarks) and rate;
// and its threshold: `threshold`, or when 0 the one identify applies to the
// clip in an index of indexSeconds (0: asked of the store).
void addBestTrack(index::FingerprintStore& store, plot::MatchView& view, int threshold, double indexSeconds);

// The match picture's view of a clip file, read and matched as `sonmark
// identify` reads and matches it (its first kDefaultClipSeconds), so the
// picture's best track, offset and score are identify's. Throws
// audio::AudioSourceError when the clip cannot be read.
plot::MatchView clipMatchView(index::FingerprintStore& store, const std::string& clip, bool raw, int threshold);

}  // namespace sonmark::cli
