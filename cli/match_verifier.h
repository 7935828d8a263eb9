// A second look at answers just below the threshold.
//
// The threshold's floor keeps out music that shares material with an
// indexed track (a theme reused in another cue): on short clips its hash
// votes reach those of a real excerpt in heavy noise, and so does any count
// of coinciding peaks (docs/robustness.md). What tells the two apart is
// which of the reference's peaks the clip lacks. A clip of the indexed
// recording with noise, reverb or a codec added holds every strong
// component of the reference at one common gain, louder where noise adds to
// it, and loses only those that sink below the noise; other music at the
// same notes lacks many components that would stand well clear of the
// clip's floor. So the reference's stretch at the matched offset is decoded
// from its file, and its strong peaks (those that, at the clip's gain,
// would stand clear of the clip's floor in their bin) are looked up in the
// clip: the answer is confirmed when so few are missing that other music
// would rarely show as few.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "audio/audio_source.h"
#include "index/fingerprint_store.h"
#include "index/matcher.h"
#include "match_writer.h"
#include "plot/peak_levels.h"

namespace sonmark::cli {

// Best scores from this share of the threshold up to it are checked.
inline constexpr double kVerifiedShareOfThreshold = 0.5;
// Below that share, down to leastCheckedScore, a best score is checked
// only when it stands kClearOfRunnerUp times above the next candidate's
// (another offset of any track). Music buried in noise in most bands keeps
// few of its records, but they still pile up at one offset, while the
// votes of a clip that is not indexed spread over many offsets whose best
// is barely above the next; checking only those that stand out keeps the
// cost of the check off most such clips. A clip with too few records to
// be identified is not checked there.
inline constexpr double kClearOfRunnerUp = 3;
// The least is 2/9 of the rate's least threshold (8 at 8000 Hz): chance
// scores grow with the records a second of audio gives.
inline constexpr double kLeastCheckedShareOfDefault = 2.0 / 9;
int leastCheckedScore(int sampleRate);
// The alignment must be real: the clip's peaks coincide with the
// reference's far more often than their densities give by chance (Poisson
// tail below this).
inline constexpr double kCoincidenceFalseAlarm = 1e-3;
// A reference peak should stand clear of the clip's floor when its level,
// moved by the clip's gain, is this far above it; the gain is the median
// over peaks that do stand clear in the clip.
inline constexpr double kClearAboveFloorDb = 10.0;
// Such a peak is missing from the clip when the clip's power there is this
// far below the expected level.
inline constexpr double kMissingBelowDb = 6.0;
// Other music that shares a theme with the reference lacks at least this
// share of those peaks (measured 0.50-0.73 on the first corpus's shared
// themes, clean or noisy; the same recording 0-0.23). A clip is taken for
// the reference's recording when so few are missing that such music would
// show as few with a chance below kOtherMusicFalseAlarm (binomial tail).
inline constexpr double kOtherMusicMissingShare = 0.5;
inline constexpr double kOtherMusicFalseAlarm = 1e-3;
// A confirmed answer is reported as sure as one at the threshold, no surer.
inline constexpr double kVerifiedConfidence = 0.5;

struct PeakAgreement {
    double gainDb = 0;        // the clip's level over the reference's
    int64_t strongPeaks = 0;  // reference peaks that should stand clear of the clip's floor
    int64_t missingPeaks = 0; // of them, those the clip lacks
};
PeakAgreement peakAgreement(const plot::PeakLevels& levels);

// Whether the comparison shows the clip's own recording.
bool sameRecording(const plot::PeakLevels& levels);

// The reference's samples from `start` on, `count` of them (fewer where it
// ends): a seek there (the comparison of peak levels does not mind the
// fraction of a sample a resampled seek may be off by), or decoding from
// the start where the source cannot seek. `open` opens the reference anew.
std::vector<int16_t> referenceStretch(const std::function<std::unique_ptr<audio::AudioSource>()>& open, int64_t start,
                                      size_t count);

// Checks the best candidate of an answer with no match that scores within
// the band, or below it when it stands clear of the runner-up
// (answer.result.runnerUpScore; unset: the band alone); confirmed, it becomes the answer's match. The reference is read
// from the path the index keeps; when that fails the answer stays as it was
// and says so (answer.verified = "unavailable").
void verifyBorderline(index::FingerprintStore& store, ClipAnswer& answer, std::span<const int16_t> clip,
                      int sampleRate);

}  // namespace sonmark::cli
