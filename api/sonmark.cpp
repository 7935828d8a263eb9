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

// Fingerprints one call with a block of up to 64 KB (32768 samples) can
// produce, so that such calls never grow the list: each extractor completes
// at most 65 frames, each anchoring at most 2 pairs per bin of each channel.
constexpr size_t kReservedFingerprints = 2 * 65 * 2 * 492 * 2;

}  // namespace

struct Sonmarker {
    std::unique_ptr<sonmark::LandmarkExtractor> extractors[2];
    // Samples extractor 1 still has to skip. Counting them down, rather than
    // skipping 256 samples of the first block only, keeps first blocks shorter
    // than 256 samples cut-invariant too.
    int32_t secondGridSkip = kSecondGridOffset;
    std::vector<sonmark::Fingerprint> fingerprints;  // reused across calls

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
        handle->fingerprints.reserve(kReservedFingerprints);  // address space only until used
        handle->extractors[0] = std::make_unique<sonmark::LandmarkExtractor>();
        handle->extractors[1] = std::make_unique<sonmark::LandmarkExtractor>();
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
    std::vector<sonmark::Fingerprint>& merged = handle->fingerprints;
    try {
        merged.clear();
        handle->extractors[0]->processBlock(samples, sampleCount, merged);
        const auto firstEnd = static_cast<std::ptrdiff_t>(merged.size());
        handle->secondGridSkip -= skip;
        handle->extractors[1]->processBlock(samples + skip, sampleCount - skip, merged);
        const std::span<const sonmark::Fingerprint> all(merged);
        const size_t written = sonmark::mergeAndPack(all.first(firstEnd), all.subspan(firstEnd),
                                                     static_cast<unsigned char*>(output),
                                                     static_cast<size_t>(capacity / SONMARK_RECORD_BYTES));
        *outputBytes = static_cast<int32_t>(written * SONMARK_RECORD_BYTES);
    } catch (...) {
        // Out of memory midway: the extractors may be partly advanced, so the
        // only consistent state to leave is the start of a new stream.
        handle->restartStream();
        merged.clear();
        *outputBytes = 0;
        return;
    }
}

SONMARK_API void DestroySonmarker(Sonmarker* handle) {
    delete handle;
}

}  // extern "C"
