#include "extractor/landmark_extractor.h"

#include <algorithm>
#include <iterator>
#include <optional>
#include <utility>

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
    mergeScratch_.reserve(2 * kMaxPairsPerPiece);  // address space only until used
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

void LandmarkExtractor::mergeChannels(std::vector<Fingerprint>& out, size_t start, size_t middle) {
    const StageTimer timer(stageClock_, Stage::kMerge);
    // One channel never forms a fingerprint twice (an anchor's two targets
    // are different cells), so the only duplicates are pairs of the two
    // channels, which the merge meets side by side and keeps once.
    const Fingerprint* a = out.data() + start;
    const Fingerprint* const aEnd = out.data() + middle;
    const Fingerprint* b = aEnd;
    const Fingerprint* const bEnd = out.data() + out.size();
    mergeScratch_.resize(out.size() - start);
    Fingerprint* to = mergeScratch_.data();
    while (a != aEnd && b != bEnd) {
        const uint64_t x = a->orderKey(), y = b->orderKey();
        *to++ = x <= y ? *a : *b;
        a += x <= y;
        b += y <= x;
    }
    to = std::copy(a, aEnd, to);
    to = std::copy(b, bEnd, to);
    std::copy(mergeScratch_.data(), to, out.begin() + static_cast<std::ptrdiff_t>(start));
    out.resize(start + static_cast<size_t>(to - mergeScratch_.data()));
}

void LandmarkExtractor::sortNew(std::vector<Fingerprint>& out, size_t first, StageClock* clock) {
    const StageTimer timer(clock, Stage::kMerge);
    // Pieces follow in frame order and each is merged without duplicates
    // already; only a frame count that wraps within the block leaves
    // anything to sort, and then equal fingerprints may meet.
    const auto begin = out.begin() + static_cast<std::ptrdiff_t>(first);
    if (std::is_sorted(begin, out.end())) return;
    std::sort(begin, out.end());
    out.erase(std::unique(begin, out.end()), out.end());
}

void LandmarkExtractor::processBlock(const int16_t* samples, int64_t count, std::vector<Fingerprint>& out) {
    const size_t first = out.size();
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
    sortNew(out, first, stageClock_);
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
    for (int e = 0; e < 2; ++e) sortNew(*outs[e], starts[e], extractors[e]->stageClock_);
}

void LandmarkExtractor::computeFingerprints(int rowCount, std::vector<Fingerprint>& out) {
    if (rowCount <= kHistoryRows) {
        // Too few rows to judge any: they all wait as history.
        historyRowCount_ = rowCount;
        return;
    }
    const size_t start = out.size();
    pairChannel(rowCount, 0, out);
    const size_t middle = out.size();
    pairChannel(rowCount, 1, out);
    mergeChannels(out, start, middle);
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
    const int anchorRows = pairPeaks(peaks, channelFrameBase_[channel], pairs_, kernels_);
    // Anchors come by row, then bin, and the hashes of an anchor's pairs lie
    // above those of every lower bin of its row: with its two pairs in hash
    // order, the channel's fingerprints are ordered (while frames do not wrap).
    for (size_t k = 0; k < pairs_.size(); ++k) {
        const Fingerprint f = makeFingerprint(pairs_[k]);
        if (k > 0 && pairs_[k - 1].anchorBin == pairs_[k].anchorBin && pairs_[k - 1].anchorFrame == pairs_[k].anchorFrame &&
            f < out.back()) {
            out.push_back(out.back());
            out[out.size() - 2] = f;
        } else {
            out.push_back(f);
        }
    }
    // The rows that have not been anchors yet move to the front.
    peaks.dropFront(anchorRows);
    channelFrameBase_[channel] += static_cast<uint32_t>(anchorRows);
}

}  // namespace sonmark
