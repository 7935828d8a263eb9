// Turning decoded floating-point samples into the library's 16-bit input.
#pragma once

#include <cmath>
#include <cstdint>

namespace sonmark::audio {

// Full scale is 1.0 = 32768. Rounds to nearest, halves away from zero (the
// same for both signs and independent of the floating-point rounding mode),
// clips to the int16 range and maps NaN to silence.
inline int16_t floatToInt16(float sample) {
    const double scaled = static_cast<double>(sample) * 32768.0;
    if (std::isnan(scaled)) return 0;
    if (scaled >= 32767.0) return 32767;
    if (scaled <= -32768.0) return -32768;
    return static_cast<int16_t>(std::round(scaled));
}

}  // namespace sonmark::audio
