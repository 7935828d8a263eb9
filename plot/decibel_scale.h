// Power in decibels against the power a full-scale sine gives at its bin,
// so that the numbers on the colour bar mean the same for every file, and
// the range of the colour scale, clipped at percentiles of the excerpt.
#pragma once

#include <cmath>
#include <span>

namespace sonmark::plot {

// A sine of amplitude 32767 centred on a bin puts a magnitude of half its
// amplitude times the window's sum (1024.5) there; powers are |X|^2 / 2^30.
inline constexpr double kFullScaleSinePower = (32767.0 * 1024.5 / 2) * (32767.0 * 1024.5 / 2) / 1073741824.0;

// Below any power the library produces except exact zero.
inline constexpr double kSilenceDb = -200;

inline double powerDb(double power) {
    return power > 0 ? 10 * std::log10(power / kFullScaleSinePower) : kSilenceDb;
}

// The colour scale runs from the quiet floor to just below the loudest
// cells. Percentiles rather than the extremes: a single loud click or a
// stretch of digital silence would otherwise squeeze the rest into a few
// colours.
inline constexpr double kLowPercentile = 5;
inline constexpr double kHighPercentile = 99.5;
// Bounds on the span: a flat excerpt still shows some contrast, and a very
// wide one does not spend most colours on noise far below the peaks.
inline constexpr double kMinSpanDb = 30;
inline constexpr double kMaxSpanDb = 100;

struct DbRange {
    double low = -90, high = -10;
};

// The range for these powers; exact zeros (digital silence) do not count.
// Overwrites powers (used as scratch).
DbRange colourRange(std::span<double> powers);

}  // namespace sonmark::plot
