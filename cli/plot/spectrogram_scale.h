// Power in decibels against the power a full-scale sine gives at its bin,
// so that the colour scale reads the same for every file.
#pragma once

#include <cmath>

namespace sonmark::plot {

// A sine of amplitude 32767 centred on a bin puts a magnitude of half its
// amplitude times the window's sum (1024.5) there; powers are |X|^2 / 2^30.
inline constexpr double kFullScaleSinePower = (32767.0 * 1024.5 / 2) * (32767.0 * 1024.5 / 2) / 1073741824.0;

// Below any power the library produces except exact zero.
inline constexpr double kSilenceDb = -200;

inline double powerDb(double power) {
    return power > 0 ? 10 * std::log10(power / kFullScaleSinePower) : kSilenceDb;
}

// The colour scale spans this many dB below its top.
inline constexpr double kColourRangeDb = 80;

}  // namespace sonmark::plot
