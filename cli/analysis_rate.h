// The sample rate the tool analyses at. The library takes no rate, so
// fingerprints only compare when both sides were made at the same one: every
// subcommand resamples to this rate unless told otherwise.
#pragma once

namespace sonmark::cli {

inline constexpr int kDefaultAnalysisRate = 8000;

}  // namespace sonmark::cli
