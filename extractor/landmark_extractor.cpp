#include "extractor/landmark_extractor.h"

#include <algorithm>
#include <optional>

#include "landmarks/peak_finding.h"
#include "landmarks/peak_pairing.h"
#include "landmarks/peak_picking.h"

namespace sonmark {

namespace {
constexpr int kMaxRows = LandmarkExtractor::kHistoryRows + LandmarkExtractor::kMaxFramesPerPiece;
constexpr int kMaxPeakRows = kPairLookAhead + LandmarkExtractor::kMaxFramesPerPiece;
// At most two pairs per anchor, every bin of every anchor row of a piece.
constexpr size_t kMaxPairsPerPiece = size_t{kTargetsPerAnchor} * PeakList::kPeakBins * LandmarkExtractor::kMaxFramesPerPiece;
}  // namespace

LandmarkExtractor::LandmarkExtractor(KernelSet kernel)
    : kernels_(kernel),
      spectrogram_(kernel),
      rowStore_{std::make_unique_for_overwrite<ChannelRow[]>(kMaxRows),
                std::make_unique_for_overwrite<ChannelRow[]>(kMaxRows)},
      peaks_{PeakList(kMaxPeakRows), PeakList(kMaxPeakRows)} {
    pairs_.reserve(kMaxPairsPerPiece);
    for (int c = 0; c < 2; ++c) {
        channelRows_[c].reserve(kMaxRows);
        for (int r = 0; r < kMaxRows; ++r) channelRows_[c].push_back(&rowStore_[c][r]);
    }
    reset();
}

void LandmarkExtractor::reset() {
    spectrogram_.reset();
    historyRowCount_ = kResetHistoryRows;
    for (auto& rows : channelRows_) {
        for (int r = 0; r < kResetHistoryRows; ++r) rows[r]->fill(0.0);
    }
    for (auto& peaks : peaks_) peaks.clear();
    for (auto& carry : rowMaximaCarry_) carry.clear();
    for (auto& window : targetWindows_) window.clear();
    channelFrameBase_ = {0, 0};
}

void LandmarkExtractor::processBlock(const int16_t* samples, int64_t count,
                                     std::vector<Fingerprint>& out) {
    const size_t first = out.size();
    constexpr int64_t kPieceSamples = int64_t{kMaxFramesPerPiece} * kHopLength;
    do {
        // pending (< 2048) + 16 * 512 samples complete at most 16 frames.
        const int64_t piece = std::min(count, kPieceSamples);
        int64_t frames = 0;
        {
            const StageTimer timer(stageClock_, Stage::kSpectrum);
            frames = spectrogram_.computeChannelRows(
                samples, piece, std::span<ChannelRow* const>(channelRows_[0].data() + historyRowCount_, kMaxFramesPerPiece),
                std::span<ChannelRow* const>(channelRows_[1].data() + historyRowCount_, kMaxFramesPerPiece));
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
    // New order: the last ten rows, then the rows just freed, then the rest.
    for (auto& rows : channelRows_) {
        std::array<ChannelRow*, kMaxRows> order;
        auto next = std::copy(rows.begin() + (rowCount - kHistoryRows), rows.begin() + rowCount, order.begin());
        next = std::copy(rows.begin(), rows.begin() + (rowCount - kHistoryRows), next);
        std::copy(rows.begin() + rowCount, rows.end(), next);
        std::copy(order.begin(), order.end(), rows.begin());
    }
    historyRowCount_ = kHistoryRows;
}

void LandmarkExtractor::pairChannel(int rowCount, int channel, std::vector<Fingerprint>& out) {
    PeakList& peaks = peaks_[channel];
    {
        const StageTimer timer(stageClock_, Stage::kPeaks);
        findPeaks(std::span<const ChannelRow* const>(channelRows_[channel].data(), rowCount), peaks, kernels_,
                  rowMaximaCarry_[channel]);
    }
    const StageTimer timer(stageClock_, Stage::kPairing);
    pairs_.clear();
    const int anchorRows = pairPeaks(peaks, channelFrameBase_[channel], pairs_, targetWindows_[channel]);
    for (const PeakPair& pair : pairs_) out.push_back(makeFingerprint(pair));
    // The rows that have not been anchors yet move to the front.
    peaks.dropFront(anchorRows);
    channelFrameBase_[channel] += static_cast<uint32_t>(anchorRows);
}

}  // namespace sonmark
