// Every sample of a source at once, for analyses that go over a clip more
// than once (the speed search resamples it at each factor it tries). Bound
// the source (SampleLimit) when it may be endless.
#pragma once

#include <cstdint>
#include <vector>

#include "audio_source.h"

namespace sonmark::audio {

// Throws AudioSourceError as read does.
std::vector<int16_t> readAllSamples(AudioSource& source);

}  // namespace sonmark::audio
