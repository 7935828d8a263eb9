#include "peak_levels.h"

#include <algorithm>
#include <array>
#include <cmath>

#include "constellation.h"

namespace sonmark::plot {
namespace {

constexpr int kBins = 1024;
// The first and last frames' peaks are judged against the zero rows in
// front of a stream or cut by its end: left out.
constexpr int64_t kEdgeFrames = 6;

double decibels(double power) { return 10 * std::log10(std::max(power, 1e-30)); }

}  // namespace

PeakLevels comparePeakLevels(std::span<const int16_t> clip, std::span<const int16_t> reference) {
    PeakLevels out;
    const int64_t frames = std::min(gridFrames(static_cast<int64_t>(clip.size()), 1),
                                    gridFrames(static_cast<int64_t>(reference.size()), 1));
    const int64_t first = kEdgeFrames, end = frames - kEdgeFrames;
    if (end <= first) return out;
    const Constellation c = computeConstellation(clip, first, end);
    const Constellation r = computeConstellation(reference, first, end);

    // The clip's floor per grid and bin: what is there most of the time,
    // noise where noise was added.
    std::array<std::vector<double>, kGrids> floorDb;
    for (int grid = 0; grid < kGrids; ++grid) {
        const auto& rows = c.rows[grid];
        floorDb[grid].assign(kBins, -300);
        if (rows.empty()) continue;
        std::vector<double> column(rows.size());
        for (int bin = 0; bin < kBins; ++bin) {
            for (size_t t = 0; t < rows.size(); ++t) column[t] = rows[t][bin];
            std::nth_element(column.begin(), column.begin() + static_cast<std::ptrdiff_t>(column.size() / 2), column.end());
            floorDb[grid][bin] = decibels(column[column.size() / 2]);
        }
    }
    const int64_t columns = 2 * (end - first);
    std::vector<uint8_t> referenceAt(static_cast<size_t>(columns * kBins), 0);
    std::vector<int64_t> perBin(kBins, 0);
    for (const Peak& p : r.peaks) {
        const auto& rows = c.rows[p.grid];
        const int64_t row = p.frame - first;
        if (row < static_cast<int64_t>(rows.size()))
            out.cells.push_back({decibels(p.power), decibels(rows[static_cast<size_t>(row)][p.fftBin]),
                                 floorDb[p.grid][p.fftBin]});
        referenceAt[static_cast<size_t>((columnOf(p.frame, p.grid) - 2 * first) * kBins + p.fftBin)] = 1;
        ++perBin[p.fftBin];
    }
    const auto referencePeakAt = [&](int64_t column, int bin) {
        return column >= 0 && column < columns && bin >= 0 && bin < kBins &&
               referenceAt[static_cast<size_t>(column * kBins + bin)];
    };
    for (const Peak& p : c.peaks) {
        ++out.clipPeaks;
        const int64_t column = columnOf(p.frame, p.grid) - 2 * first;
        bool hit = false;
        int64_t near = 0;  // reference peaks in the 3 bins around, over the excerpt
        for (int db = -1; db <= 1; ++db) {
            const int bin = p.fftBin + db;
            if (bin < 0 || bin >= kBins) continue;
            near += perBin[bin];
            for (int dc = -1; dc <= 1; ++dc) hit = hit || referencePeakAt(column + dc, bin);
        }
        if (hit) ++out.coincidentPeaks;
        // The 3 x 3 cells around the peak hold a reference peak by chance
        // about 3 · near / columns times.
        out.chanceCoincidences += std::min(1.0, 3.0 * static_cast<double>(near) / static_cast<double>(columns));
    }
    return out;
}

}  // namespace sonmark::plot
