// Output of `sonmark identify`: one line (text), object (JSON Lines) or row
// (CSV) per candidate and per close alternative, or one saying "no match"
// (and whether the clip had too few records to tell).
#pragma once

#include <memory>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "index/fingerprint_store.h"
#include "index/matcher.h"

namespace sonmark::cli {

struct ClipAnswer {
    std::string clip;
    index::MatchResult result;
    std::vector<index::TrackInfo> tracks;  // of result.matches, same order
    std::vector<index::TrackInfo> alternativeTracks;  // of result.alternatives, same order
    std::optional<double> cpuMilliseconds;    // decoding, fingerprinting and matching; shown with --timing
    std::optional<double> matchMilliseconds;  // the index lookups and votes alone (the check's for the runner-up too)
    std::optional<std::string> error;       // the clip could not be read: the reason
    std::string errorMessage;               // and the whole message, naming the clip
    std::optional<double> speed;            // with speed search: the speed factor the clip played at
    bool clipCut = false;                   // the clip went on past the seconds identification uses
    // A best score below the threshold checked against the reference's
    // audio (match_verifier.h): "confirmed" (then it is the match),
    // "refuted", or "unavailable" (the file could not be read: today's rule).
    std::optional<std::string> verified;
};

class MatchWriter {
public:
    virtual ~MatchWriter() = default;
    virtual void write(const ClipAnswer& answer) = 0;
};

// format: "text", "json" or "csv".
std::unique_ptr<MatchWriter> makeMatchWriter(const std::string& format, std::ostream& out);

}  // namespace sonmark::cli
