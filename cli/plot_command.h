// `sonmark plot`: PNG pictures of what the fingerprinter sees in a file, and
// of how a clip matches the index.
#pragma once

#include <memory>

#include "command.h"
#include "index/fingerprint_store.h"
#include "plot/picture_views.h"

namespace sonmark::cli {

std::unique_ptr<Command> makePlotCommand();

// Fills the match view's best track (whatever its score), its votes and its
// offset, from the view's clip landmarks and rate.
void addBestTrack(index::FingerprintStore& store, plot::MatchView& view);

}  // namespace sonmark::cli
