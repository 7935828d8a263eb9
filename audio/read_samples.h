// Every sample of an input at once, for analyses that go over a clip more
// than once (the speed search resamples it at each factor it tries).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "audio_source.h"

namespace sonmark::audio {

// Throws AudioSourceError as openAudioSource and read do.
std::vector<int16_t> readAllSamples(const std::string& pathOrDash, const AudioSourceOptions& options);

}  // namespace sonmark::audio
