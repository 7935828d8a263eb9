// The sample rate the tool analyses at. The library takes no rate, so
// fingerprints only compare when both sides were made at the same one: every
// subcommand resamples to this rate unless told otherwise.
//
// 8000 was chosen by measurement against 11025 and 16000 (eval/run_all.sh,
// index/README-section.md): as accurate as 11025 and more robust to noise
// than 16000, with the smallest index and the fastest fingerprinting and
// lookups.
#pragma once

namespace sonmark::audio {

inline constexpr int kDefaultAnalysisRate = 8000;

}  // namespace sonmark::audio
