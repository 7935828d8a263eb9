// Ratios taken one per round of a comparison that alternates two programs,
// summarised by their median and range: on a shared machine whose speed
// drifts between rounds, the median of per-round ratios is steadier than the
// ratio of totals.
#pragma once

#include <algorithm>
#include <vector>

namespace sonmark::bench {

inline double median(std::vector<double> values) {
    if (values.empty()) return 0.0;
    std::sort(values.begin(), values.end());
    const size_t n = values.size();
    return n % 2 == 1 ? values[n / 2] : 0.5 * (values[n / 2 - 1] + values[n / 2]);
}

struct RoundRatios {
    std::vector<double> values;

    void add(double ratio) { values.push_back(ratio); }
    double medianValue() const { return median(values); }
    double least() const { return values.empty() ? 0.0 : *std::min_element(values.begin(), values.end()); }
    double greatest() const { return values.empty() ? 0.0 : *std::max_element(values.begin(), values.end()); }
};

}  // namespace sonmark::bench
