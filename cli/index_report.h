// `sonmark index list|stats|remove`.
#pragma once

#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "command.h"
#include "index/fingerprint_store.h"

namespace sonmark::cli {

// The JSON objects of `index list` (one per track) and `index stats`.
nlohmann::json trackJson(const index::TrackInfo& track);
nlohmann::json statsJson(const index::StoreStats& stats, const index::IndexSettings& settings);

// Exit status of all three: 0 done, 1 the index could not be opened (or,
// for remove, some tracks were not found).
int runIndexList(const std::string& db, const std::string& format, const CommandIo& io);
int runIndexStats(const std::string& db, const std::string& format, const CommandIo& io);
// Tracks are named by id or by the path they were added with.
int runIndexRemove(const std::string& db, const std::vector<std::string>& tracks, const CommandIo& io);

}  // namespace sonmark::cli
