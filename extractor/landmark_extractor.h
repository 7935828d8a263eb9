// Analyses one sample stream: spectrogram, peaks per bin channel, pairs,
// fingerprints. Owns everything carried between blocks, so a stream may be
// cut anywhere without changing the fingerprints it yields.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include "extractor/fingerprint.h"
#include "extractor/stage_clock.h"
#include "landmarks/peak_list.h"
#include "landmarks/peak_pairing.h"
#include "landmarks/peak_types.h"
#include "landmarks/row_maxima.h"
#include "spectral/frame_transformer.h"
#include "spectral/power_rows.h"

namespace sonmark {

class LandmarkExtractor {
public:
    static constexpr int kHistoryRows = 10;     // rows kept in front of the next block
    static constexpr int kResetHistoryRows = 5; // zero rows in front of frame 0
    // A block is processed in pieces of at most this many frames, which bounds
    // the working memory whatever the block size; cutting a block into pieces
    // yields the same fingerprints as any other cut of the stream.
    static constexpr int kMaxFramesPerPiece = 16;

    explicit LandmarkExtractor(KernelSet kernel = bestKernelSet());
    // One whose frames go through transformer, which it shares (with the
    // other extractor of a handle) and which must outlive it.
    LandmarkExtractor(KernelSet kernel, FrameTransformer& transformer);

    // Start of a stream: nothing carried, five zero history rows, frame 0 next.
    void reset();

    // Feeds count >= 0 samples; appends the fingerprints they complete to out,
    // that appended range ordered and without duplicates.
    void processBlock(const int16_t* samples, int64_t count, std::vector<Fingerprint>& out);

    // Both extractors of a handle fed at once: the same as
    // first.processBlock(firstSamples, ...) and then second.processBlock(...),
    // but the frames of both extractors' pieces go through first's
    // transformer together, so that they fill its batches.
    static void processBlocks(LandmarkExtractor& first, const int16_t* firstSamples, int64_t firstCount,
                              std::vector<Fingerprint>& firstOut, LandmarkExtractor& second,
                              const int16_t* secondSamples, int64_t secondCount, std::vector<Fingerprint>& secondOut);

    int32_t historyRowCount() const { return historyRowCount_; }
    int32_t pendingSampleCount() const { return spectrogram_.pendingSampleCount(); }
    int32_t carriedPeakRowCount(int channel) const { return peaks_[channel].rowCount(); }
    uint32_t channelFrameBase(int channel) const { return channelFrameBase_[channel]; }

    // Benchmarks only: accumulate the time of each stage into clock (null: off).
    void setStageClock(StageClock* clock) { stageClock_ = clock; }

private:
    LandmarkExtractor(KernelSet kernel, std::unique_ptr<FrameTransformer> own, FrameTransformer* shared);

    // A piece of a block: its frames are queued on the transformer, and
    // once that has run, their rows are judged and paired.
    int64_t queuePiece(const int16_t* samples, int64_t count, FrameTransformer& transformer);
    void finishPiece(int64_t frames, std::vector<Fingerprint>& out);
    // The two channels' fingerprints of a piece (the first counts[c] keys of
    // channelKeys_[c]), each ordered unless frames wrap, merged and appended
    // to out.
    void mergeChannels(const size_t (&counts)[2], std::vector<Fingerprint>& out);
    // Orders and de-duplicates out[first, end) where the block's anchor
    // frames, which started at frame firstAnchor, passed 65535 and restarted
    // at 0: elsewhere the pieces leave that range ordered already.
    void sortNew(std::vector<Fingerprint>& out, size_t first, uint32_t firstAnchor) const;

    void computeFingerprints(int rowCount, std::vector<Fingerprint>& out);
    // Finds and pairs the channel's peaks; writes the keys of their
    // fingerprints to channelKeys_[channel], followed by kEndKey, and
    // returns how many.
    size_t pairChannel(int rowCount, int channel);

    // A channel row starting a 64-byte line, so that whole lines are written,
    // and rows one line more than 4 KiB apart: the batch kernels write the
    // same line of 16 rows at once, which 4 KiB apart share one set of the
    // first-level cache.
    struct alignas(64) StoredRow {
        ChannelRow row;
        unsigned char skew[64];
    };

    KernelSet kernels_;
    std::unique_ptr<FrameTransformer> ownTransformer_;  // when none is shared
    FrameTransformer* transformer_;
    PowerSpectrogram spectrogram_;
    // Per bin channel, room for the rows of a piece, and the order in which
    // they stand: rows 0..historyRowCount_-1 are the history, new rows are
    // written behind. Keeping the last rows as history only reorders the
    // pointers, and the rows just freed are reused first: rows never written
    // (a stream fed in small blocks never needs all) cost no memory.
    std::array<std::unique_ptr<StoredRow[]>, 2> rowStore_;
    std::array<std::vector<ChannelRow*>, 2> channelRows_;
    int32_t historyRowCount_ = kResetHistoryRows;
    // Per channel, the peak rows that wait for their look-ahead, followed by
    // the rows judged in the current piece.
    std::array<PeakList, 2> peaks_;
    std::array<RowMaximaCarry, 2> rowMaximaCarry_;  // per channel, for peak finding
    std::array<uint32_t, 2> channelFrameBase_{};  // frame of peak row 0; wraps
    std::vector<PeakPair> pairs_;
    // Per channel, the fingerprint keys of a piece and the key that ends
    // them; channel 1's behind channel 0's room, in one allocation.
    std::unique_ptr<uint64_t[]> channelKeyStore_;
    std::array<uint64_t*, 2> channelKeys_{};
    StageClock* stageClock_ = nullptr;
};

}  // namespace sonmark
