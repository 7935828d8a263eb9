// The project's own demo signal: a few voices of triangle-wave notes and a
// repeating chirp, made with integer arithmetic only so that every machine
// makes the same samples.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace sonmark::audio {

std::vector<int16_t> makeSampleSignal(int rate, size_t sampleCount);

}  // namespace sonmark::audio
