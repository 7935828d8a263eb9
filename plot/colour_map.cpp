#include "colour_map.h"

#include <algorithm>
#include <array>
#include <cmath>

namespace sonmark::plot {

Rgb spectrogramColour(double v) {
    // Night blue through blue and teal to a pale cream: the peaks and pairs
    // are drawn in warm colours, which stay apart from every colour here.
    static constexpr std::array<Rgb, 6> kStops{{
        {0.02, 0.02, 0.06},
        {0.07, 0.10, 0.28},
        {0.12, 0.27, 0.50},
        {0.20, 0.50, 0.62},
        {0.50, 0.76, 0.74},
        {0.93, 0.96, 0.88},
    }};
    // A whole number of steps: more than the eye tells apart, few enough
    // that the flat areas of a PNG compress well.
    const double level = std::round(std::clamp(std::isfinite(v) ? v : 0.0, 0.0, 1.0) * kColourSteps) / kColourSteps;
    const double x = level * (kStops.size() - 1);
    const auto i = std::min(static_cast<size_t>(x), kStops.size() - 2);
    const double f = x - static_cast<double>(i);
    const Rgb& a = kStops[i];
    const Rgb& b = kStops[i + 1];
    return {a.r + (b.r - a.r) * f, a.g + (b.g - a.g) * f, a.b + (b.b - a.b) * f};
}

}  // namespace sonmark::plot
