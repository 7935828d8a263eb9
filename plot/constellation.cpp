#include "constellation.h"

#include <algorithm>

#include "extractor/fingerprint.h"
#include "landmarks/peak_pairing.h"
#include "landmarks/peak_picking.h"

namespace sonmark::plot {
namespace {

// A pair anchored in frame F needs peak rows up to F + 24, and a peak row
// needs power rows 5 frames either way.
constexpr int64_t kContextBefore = kPairLookAhead + kPeakContextRows;  // 29
constexpr int64_t kContextAfter = kPairLookAhead + kPeakContextRows;

// Power rows of frames first .. end - 1 of one grid; frames before 0 are the
// zero rows that stand in front of a stream after a reset.
std::vector<PowerRow> gridRows(std::span<const int16_t> samples, int grid, int64_t first, int64_t end) {
    std::vector<PowerRow> rows(static_cast<size_t>(std::max<int64_t>(end - first, 0)), PowerRow{});
    const int64_t firstReal = std::max<int64_t>(first, 0);
    if (end <= firstReal) return rows;
    const int64_t start = kHopLength * firstReal + grid * kGridOffsetSamples;
    const int64_t count = kHopLength * (end - 1 - firstReal) + kFrameLength;
    PowerSpectrogram spectrogram;
    const std::span<PowerRow> out(rows.data() + (firstReal - first), static_cast<size_t>(end - firstReal));
    spectrogram.computePowerRows(samples.data() + start, count, out);
    return rows;
}

}  // namespace

int64_t gridFrames(int64_t sampleCount, int grid) {
    const int64_t n = sampleCount - grid * kGridOffsetSamples;
    return n < kFrameLength ? 0 : (n - kFrameLength) / kHopLength + 1;
}

int64_t samplesNeeded(int64_t endFrame) {
    return kHopLength * (endFrame - 1 + kContextAfter) + kGridOffsetSamples + kFrameLength;
}

Constellation computeConstellation(std::span<const int16_t> samples, int64_t firstFrame, int64_t endFrame) {
    Constellation out;
    out.firstFrame = firstFrame;
    out.endFrame = endFrame;
    const auto inExcerpt = [&](int64_t frame) { return frame >= firstFrame && frame < endFrame; };
    for (int grid = 0; grid < kGrids; ++grid) {
        const int64_t streamFrames = gridFrames(static_cast<int64_t>(samples.size()), grid);
        // The same rows the extractor would hold: a stream starts behind
        // five zero rows, and the last five frames are never judged.
        const int64_t first = std::max(firstFrame - kContextBefore, int64_t{-kPeakContextRows});
        const int64_t end = std::min(endFrame + kContextAfter, streamFrames);
        const std::vector<PowerRow> rows = gridRows(samples, grid, first, end);
        for (int64_t f = std::max(firstFrame, first); f < std::min(endFrame, end); ++f)
            out.rows[grid].push_back(rows[static_cast<size_t>(f - first)]);
        const int64_t count = end - first;
        if (count <= 2 * kPeakContextRows) continue;

        const int64_t judgedFirst = first + kPeakContextRows;
        for (int channel = 0; channel < 2; ++channel) {
            std::vector<ChannelRow> channelRows(static_cast<size_t>(count));
            for (size_t t = 0; t < channelRows.size(); ++t)
                for (int i = 0; i < kChannelBins; ++i) channelRows[t][i] = rows[t][2 * i + channel];
            std::vector<uint8_t> mask(channelRows.size() * kChannelBins);
            std::vector<PeakRow> peakRows(channelRows.size() - 2 * kPeakContextRows);
            pickPeaks(channelRows, mask, peakRows);

            const auto peakAt = [&](int64_t frame, int bin) {
                return Peak{frame, grid, 2 * bin + channel, peakRows[static_cast<size_t>(frame - judgedFirst)][bin].power};
            };
            for (size_t r = 0; r < peakRows.size(); ++r) {
                const int64_t frame = judgedFirst + static_cast<int64_t>(r);
                if (!inExcerpt(frame)) continue;
                for (int bin = kLowestPeakBin; bin < kChannelBins; ++bin)
                    if (peakRows[r][bin].isPeak) out.peaks.push_back(peakAt(frame, bin));
            }

            std::vector<PeakPair> pairs;
            pairPeaks(peakRows, static_cast<uint32_t>(judgedFirst), pairs);
            for (const PeakPair& p : pairs) {
                // anchorFrame keeps 16 bits; the excerpt is far shorter than 65536 frames.
                const int64_t anchor = judgedFirst + ((p.anchorFrame - judgedFirst) & 0xFFFF);
                const int64_t target = anchor + p.frameDelta;
                if (!inExcerpt(anchor) && !inExcerpt(target)) continue;
                out.pairs.push_back({peakAt(anchor, p.anchorBin), peakAt(target, p.targetBin), composeHash(p)});
            }
        }
    }
    return out;
}

}  // namespace sonmark::plot
