#include "extractor/landmark_extractor.h"

#include <algorithm>
#include <optional>

#include "landmarks/peak_pairing.h"
#include "landmarks/peak_picking.h"

namespace sonmark {

namespace {
constexpr int kMaxRows = LandmarkExtractor::kHistoryRows + LandmarkExtractor::kMaxFramesPerPiece;
constexpr int kMaxPeakRows = kPairLookAhead + LandmarkExtractor::kMaxFramesPerPiece;
}  // namespace

LandmarkExtractor::LandmarkExtractor()
    : rows_(kMaxRows),
      channelRows_(kMaxRows),
      peakMask_(static_cast<size_t>(kMaxRows) * kChannelBins),
      peakRows_{std::vector<PeakRow>(kMaxPeakRows), std::vector<PeakRow>(kMaxPeakRows)} {
    reset();
}

void LandmarkExtractor::reset() {
    spectrogram_.reset();
    historyRowCount_ = kResetHistoryRows;
    for (int r = 0; r < kResetHistoryRows; ++r) rows_[r].fill(0.0);
    carriedPeakRowCount_ = {0, 0};
    channelFrameBase_ = {0, 0};
}

void LandmarkExtractor::processBlock(const int16_t* samples, int64_t count,
                                     std::vector<Fingerprint>& out) {
    const size_t first = out.size();
    constexpr int64_t kPieceSamples = int64_t{kMaxFramesPerPiece} * kHopLength;
    do {
        // pending (< 2048) + 16 * 512 samples complete at most 16 frames.
        const int64_t piece = std::min(count, kPieceSamples);
        const std::span<PowerRow> newRows(rows_.data() + historyRowCount_, kMaxFramesPerPiece);
        int64_t frames = 0;
        {
            const StageTimer timer(stageClock_, Stage::kSpectrum);
            frames = spectrogram_.computePowerRows(samples, piece, newRows);
        }
        computeFingerprints(historyRowCount_ + static_cast<int>(frames), out);
        samples += piece;
        count -= piece;
    } while (count > 0);
    const StageTimer timer(stageClock_, Stage::kMerge);
    std::sort(out.begin() + first, out.end());
    out.erase(std::unique(out.begin() + first, out.end()), out.end());
}

void LandmarkExtractor::computeFingerprints(int rowCount, std::vector<Fingerprint>& out) {
    if (rowCount <= kHistoryRows) {
        // Too few rows to judge any: they all wait as history.
        historyRowCount_ = rowCount;
        return;
    }
    for (int channel = 0; channel < 2; ++channel) pairChannel(rowCount, channel, out);
    std::copy(rows_.begin() + (rowCount - kHistoryRows), rows_.begin() + rowCount, rows_.begin());
    historyRowCount_ = kHistoryRows;
}

void LandmarkExtractor::pairChannel(int rowCount, int channel, std::vector<Fingerprint>& out) {
    std::optional<StageTimer> timer(std::in_place, stageClock_, Stage::kPeaks);
    // Channel c holds FFT bins c, c+2, c+4, ...
    for (int t = 0; t < rowCount; ++t) {
        for (int i = 0; i < kChannelBins; ++i) channelRows_[t][i] = rows_[t][2 * i + channel];
    }
    std::vector<PeakRow>& peaks = peakRows_[channel];
    const int carried = carriedPeakRowCount_[channel];
    const int judged = rowCount - 2 * kPeakContextRows;
    pickPeaks(std::span<const ChannelRow>(channelRows_.data(), rowCount), peakMask_,
              std::span<PeakRow>(peaks.data() + carried, judged));

    timer.emplace(stageClock_, Stage::kPairing);
    const int peakRowCount = carried + judged;
    pairs_.clear();
    const int anchorRows =
        pairPeaks(std::span<const PeakRow>(peaks.data(), peakRowCount), channelFrameBase_[channel], pairs_);
    for (const PeakPair& pair : pairs_) out.push_back(makeFingerprint(pair));

    // The rows that have not been anchors yet move to the front.
    if (anchorRows > 0) {
        std::copy(peaks.begin() + anchorRows, peaks.begin() + peakRowCount, peaks.begin());
        channelFrameBase_[channel] += static_cast<uint32_t>(anchorRows);
    }
    carriedPeakRowCount_[channel] = peakRowCount - anchorRows;
}

}  // namespace sonmark
