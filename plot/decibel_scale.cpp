#include "decibel_scale.h"

#include <algorithm>

namespace sonmark::plot {
namespace {

// The value below which the given percent of values lie (nearest rank).
double percentile(std::span<double> values, double percent) {
    const auto last = static_cast<double>(values.size() - 1);
    const auto k = static_cast<size_t>(std::lround(last * percent / 100));
    std::nth_element(values.begin(), values.begin() + static_cast<std::ptrdiff_t>(k), values.end());
    return values[k];
}

}  // namespace

DbRange colourRange(std::span<double> powers) {
    const auto audible = std::remove_if(powers.begin(), powers.end(), [](double p) { return p <= 0; });
    const std::span<double> values(powers.begin(), audible);
    if (values.empty()) return {};
    DbRange range{powerDb(percentile(values, kLowPercentile)), powerDb(percentile(values, kHighPercentile))};
    // Round outwards to whole decibels so that the bar's ticks fall on round numbers.
    range.high = std::ceil(range.high);
    range.low = std::floor(range.low);
    range.low = std::clamp(range.low, range.high - kMaxSpanDb, range.high - kMinSpanDb);
    return range;
}

}  // namespace sonmark::plot
