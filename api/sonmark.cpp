// The four exported functions. Nothing else is visible outside the library,
// and no exception leaves it.
#include "sonmark.h"

#include <algorithm>
#include <memory>
#include <new>
#include <vector>

#include "extractor/landmark_extractor.h"
#include "extractor/record_merge.h"

namespace {

// Extractor 1 analyses the stream less its first 256 samples: a frame grid
// half a hop later than extractor 0's.
constexpr int32_t kSecondGridOffset = 256;

// Fingerprints one extractor's call with a block of up to 64 KB (32768
// samples) can produce, so that such calls never grow its list: it completes
// at most 65 frames, each anchoring at most 2 pairs per bin of each channel.
constexpr size_t kReservedFingerprints = 65 * 2 * 492 * 2;

}  // namespace

struct Sonmarker {
    // Both extractors' frames go through this one, so that a call's frames
    // of both fill the batches of the vector kernels together.
    std::unique_ptr<sonmark::FrameTransformer> transformer;
    std::unique_ptr<sonmark::LandmarkExtractor> extractors[2];
    // Samples extractor 1 still has to skip. Counting them down, rather than
    // skipping 256 samples of the first block only, keeps first blocks shorter
    // than 256 samples cut-invariant too.
    int32_t secondGridSkip = kSecondGridOffset;
    std::vector<sonmark::Fingerprint> fingerprints[2];  // per extractor, reused across calls

    void restartStream() {
        extractors[0]->reset();
        extractors[1]->reset();
        secondGridSkip = kSecondGridOffset;
    }
};

extern "C" {

SONMARK_API Sonmarker* CreateSonmarker(void) {
    try {
        auto handle = std::make_unique<Sonmarker>();
        for (auto& list : handle->fingerprints) list.reserve(kReservedFingerprints);  // address space only until used
        const sonmark::KernelSet kernels = sonmark::bestKernelSet();
        handle->transformer = std::make_unique<sonmark::FrameTransformer>(kernels);
        handle->extractors[0] = std::make_unique<sonmark::LandmarkExtractor>(kernels, *handle->transformer);
        handle->extractors[1] = std::make_unique<sonmark::LandmarkExtractor>(kernels, *handle->transformer);
        return handle.release();
    } catch (...) {
        return nullptr;
    }
}

SONMARK_API void InitSonmarker(Sonmarker* handle) {
    if (handle != nullptr) handle->restartStream();
}

SONMARK_API void ComputeSonmarks(Sonmarker* handle, const int16_t* samples, int32_t sampleCount,
                                 void* output, int32_t* outputBytes) {
    if (outputBytes == nullptr) return;
    const int32_t capacity = *outputBytes;
    if (handle == nullptr) {
        *outputBytes = 0;
        return;
    }
    // A call without room for output does nothing at all, not even consume.
    if (capacity <= 0) return;
    if (sampleCount < 0 || (samples == nullptr && sampleCount > 0) || output == nullptr) {
        *outputBytes = 0;
        return;
    }

    const int32_t skip = std::min(handle->secondGridSkip, sampleCount);
    std::vector<sonmark::Fingerprint>(&lists)[2] = handle->fingerprints;
    try {
        lists[0].clear();
        lists[1].clear();
        handle->secondGridSkip -= skip;
        sonmark::LandmarkExtractor::processBlocks(*handle->extractors[0], samples, sampleCount, lists[0],
                                                  *handle->extractors[1], samples + skip, sampleCount - skip, lists[1]);
        const size_t written = sonmark::mergeAndPack(lists[0], lists[1], static_cast<unsigned char*>(output),
                                                     static_cast<size_t>(capacity / SONMARK_RECORD_BYTES));
        *outputBytes = static_cast<int32_t>(written * SONMARK_RECORD_BYTES);
    } catch (...) {
        // Out of memory midway: the extractors may be partly advanced, so the
        // only consistent state to leave is the start of a new stream.
        handle->restartStream();
        lists[0].clear();
        lists[1].clear();
        *outputBytes = 0;
        return;
    }
}

SONMARK_API void DestroySonmarker(Sonmarker* handle) {
    delete handle;
}

}  // extern "C"
