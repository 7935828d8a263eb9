#include "extractor/landmark_extractor.h"

#include <algorithm>
#include <iterator>
#include <optional>
#include <utility>

#include "extractor/fingerprint_key.h"
#include "landmarks/peak_finding.h"
#include "landmarks/peak_pairing.h"
#include "landmarks/peak_picking.h"

namespace sonmark {

namespace {
constexpr int kMaxRows = LandmarkExtractor::kHistoryRows + LandmarkExtractor::kMaxFramesPerPiece;
constexpr int kMaxPeakRows = kPairLookAhead + LandmarkExtractor::kMaxFramesPerPiece;
// At most two pairs per anchor, every bin of every anchor row of a piece.
constexpr size_t kMaxPairsPerPiece = size_t{kTargetsPerAnchor} * PeakList::kPeakBins * LandmarkExtractor::kMaxFramesPerPiece;

// The keys of the pairs' fingerprints, in order while frames do not wrap.
// Anchors come by row, then bin, and the hashes of an anchor's pairs lie
// above those of every lower bin of its row, so only the two pairs of one
// anchor may stand the wrong way round (they come stronger first). Their
// order is a coin toss on music, so the swap is made by selects: a branch
// on it missed about every other anchor.
size_t formOrderedKeys(std::span<const PeakPair> pairs, uint64_t* keys) {
    if (pairs.empty()) return 0;
    const auto anchorOf = [](const PeakPair& pair) { return uint32_t{pair.anchorFrame} << 16 | static_cast<uint16_t>(pair.anchorBin); };
    uint64_t held = fingerprintKey(pairs[0]);
    uint32_t heldAnchor = anchorOf(pairs[0]);
    for (size_t k = 1; k < pairs.size(); ++k) {
        const uint64_t key = fingerprintKey(pairs[k]);
        const uint32_t anchor = anchorOf(pairs[k]);
        const uint64_t swap = -asOpaqueNumber((anchor == heldAnchor) & (key < held));
        const uint64_t change = (key ^ held) & swap;
        keys[k - 1] = held ^ change;
        held = key ^ change;
        heldAnchor = anchor;
    }
    keys[pairs.size() - 1] = held;
    return pairs.size();
}
}  // namespace

LandmarkExtractor::LandmarkExtractor(KernelSet kernel)
    : LandmarkExtractor(kernel, std::make_unique<FrameTransformer>(kernel), nullptr) {}

LandmarkExtractor::LandmarkExtractor(KernelSet kernel, FrameTransformer& transformer)
    : LandmarkExtractor(kernel, nullptr, &transformer) {}

LandmarkExtractor::LandmarkExtractor(KernelSet kernel, std::unique_ptr<FrameTransformer> own, FrameTransformer* shared)
    : kernels_(kernel),
      ownTransformer_(std::move(own)),
      transformer_(shared != nullptr ? shared : ownTransformer_.get()),
      spectrogram_(kernel),
      rowStore_{std::make_unique_for_overwrite<StoredRow[]>(kMaxRows),
                std::make_unique_for_overwrite<StoredRow[]>(kMaxRows)},
      peaks_{PeakList(kMaxPeakRows), PeakList(kMaxPeakRows)} {
    pairs_.reserve(kMaxPairsPerPiece);
    channelKeyStore_ = std::make_unique_for_overwrite<uint64_t[]>(2 * (kMaxPairsPerPiece + 1));
    channelKeys_ = {channelKeyStore_.get(), channelKeyStore_.get() + kMaxPairsPerPiece + 1};
    for (int c = 0; c < 2; ++c) {
        channelRows_[c].reserve(kMaxRows);
        for (int r = 0; r < kMaxRows; ++r) channelRows_[c].push_back(&rowStore_[c][r].row);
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
    channelFrameBase_ = {0, 0};
}

namespace {
// pending (< 2048) + 16 * 512 samples complete at most 16 frames.
constexpr int64_t kPieceSamples = int64_t{LandmarkExtractor::kMaxFramesPerPiece} * kHopLength;
}  // namespace

int64_t LandmarkExtractor::queuePiece(const int16_t* samples, int64_t count, FrameTransformer& transformer) {
    return spectrogram_.queueChannelRows(
        samples, count, std::span<ChannelRow* const>(channelRows_[0].data() + historyRowCount_, kMaxFramesPerPiece),
        std::span<ChannelRow* const>(channelRows_[1].data() + historyRowCount_, kMaxFramesPerPiece), transformer);
}

void LandmarkExtractor::finishPiece(int64_t frames, std::vector<Fingerprint>& out) {
    computeFingerprints(historyRowCount_ + static_cast<int>(frames), out);
}

void LandmarkExtractor::mergeChannels(const size_t (&counts)[2], std::vector<Fingerprint>& out) {
    const StageTimer timer(stageClock_, Stage::kMerge);
    // One channel never forms a fingerprint twice (an anchor's two targets
    // are different cells), so the only duplicates are pairs of the two
    // channels, which the merge meets side by side and keeps once. The end
    // key behind each run lets the merge go on until both runs are taken,
    // without a test for either being exhausted.
    const size_t start = out.size(), total = counts[0] + counts[1];
    out.resize(start + total);
    Fingerprint* to = out.data() + start;
    const uint64_t* a = channelKeys_[0];
    const uint64_t* b = channelKeys_[1];
    for (size_t taken = 0; taken < total; ++to) {
        const uint64_t x = *a, y = *b;
        const uint64_t fromA = asOpaqueNumber(x <= y), fromB = asOpaqueNumber(y <= x);
        storeKey(fromA != 0 ? x : y, to);
        a += fromA;
        b += fromB;
        taken += fromA + fromB;
    }
    out.resize(static_cast<size_t>(to - out.data()));
}

void LandmarkExtractor::sortNew(std::vector<Fingerprint>& out, size_t first, uint32_t firstAnchor) const {
    const StageTimer timer(stageClock_, Stage::kMerge);
    // Pieces follow in frame order and each is merged without duplicates
    // already; only a frame count that wraps within the block leaves
    // anything to sort, and then equal fingerprints may meet.
    const uint64_t anchors = channelFrameBase_[0] - firstAnchor;
    if ((firstAnchor & 0xFFFFu) + anchors <= 0x10000u) return;
    const auto begin = out.begin() + static_cast<std::ptrdiff_t>(first);
    std::sort(begin, out.end());
    out.erase(std::unique(begin, out.end()), out.end());
}

void LandmarkExtractor::processBlock(const int16_t* samples, int64_t count, std::vector<Fingerprint>& out) {
    const size_t first = out.size();
    const uint32_t firstAnchor = channelFrameBase_[0];
    do {
        const int64_t piece = std::min(count, kPieceSamples);
        int64_t frames = 0;
        {
            const StageTimer timer(stageClock_, Stage::kSpectrum);
            frames = queuePiece(samples, piece, *transformer_);
            transformer_->run();
        }
        finishPiece(frames, out);
        samples += piece;
        count -= piece;
    } while (count > 0);
    sortNew(out, first, firstAnchor);
}

void LandmarkExtractor::processBlocks(LandmarkExtractor& first, const int16_t* firstSamples, int64_t firstCount,
                                      std::vector<Fingerprint>& firstOut, LandmarkExtractor& second,
                                      const int16_t* secondSamples, int64_t secondCount,
                                      std::vector<Fingerprint>& secondOut) {
    LandmarkExtractor* extractors[2] = {&first, &second};
    const int16_t* samples[2] = {firstSamples, secondSamples};
    int64_t counts[2] = {firstCount, secondCount};
    std::vector<Fingerprint>* outs[2] = {&firstOut, &secondOut};
    const size_t starts[2] = {firstOut.size(), secondOut.size()};
    const uint32_t firstAnchors[2] = {first.channelFrameBase_[0], second.channelFrameBase_[0]};
    FrameTransformer& transformer = *first.transformer_;
    // Piece by piece as processBlock goes, the k-th pieces of both together;
    // a block with nothing left has no further piece.
    for (bool firstPiece = true; firstPiece || counts[0] > 0 || counts[1] > 0; firstPiece = false) {
        int64_t pieces[2] = {0, 0}, frames[2] = {0, 0};
        bool active[2];
        {
            const StageTimer timer(first.stageClock_, Stage::kSpectrum);
            for (int e = 0; e < 2; ++e) {
                active[e] = firstPiece || counts[e] > 0;
                if (!active[e]) continue;
                pieces[e] = std::min(counts[e], kPieceSamples);
                frames[e] = extractors[e]->queuePiece(samples[e], pieces[e], transformer);
            }
            transformer.run();
        }
        for (int e = 0; e < 2; ++e) {
            if (!active[e]) continue;
            extractors[e]->finishPiece(frames[e], *outs[e]);
            samples[e] += pieces[e];
            counts[e] -= pieces[e];
        }
    }
    for (int e = 0; e < 2; ++e) extractors[e]->sortNew(*outs[e], starts[e], firstAnchors[e]);
}

void LandmarkExtractor::computeFingerprints(int rowCount, std::vector<Fingerprint>& out) {
    if (rowCount <= kHistoryRows) {
        // Too few rows to judge any: they all wait as history.
        historyRowCount_ = rowCount;
        return;
    }
    const size_t counts[2] = {pairChannel(rowCount, 0), pairChannel(rowCount, 1)};
    mergeChannels(counts, out);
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

size_t LandmarkExtractor::pairChannel(int rowCount, int channel) {
    PeakList& peaks = peaks_[channel];
    {
        const StageTimer timer(stageClock_, Stage::kPeaks);
        findPeaks(std::span<const ChannelRow* const>(channelRows_[channel].data(), rowCount), peaks, kernels_,
                  rowMaximaCarry_[channel]);
    }
    const StageTimer timer(stageClock_, Stage::kPairing);
    pairs_.clear();
    const int anchorRows = pairPeaks(peaks, channelFrameBase_[channel], pairs_, kernels_);
    const size_t count = formOrderedKeys(pairs_, channelKeys_[channel]);
    channelKeys_[channel][count] = kEndKey;
    // The rows that have not been anchors yet move to the front.
    peaks.dropFront(anchorRows);
    channelFrameBase_[channel] += static_cast<uint32_t>(anchorRows);
    return count;
}

}  // namespace sonmark
