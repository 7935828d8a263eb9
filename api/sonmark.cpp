// The four exported functions. Nothing else is visible outside the library,
// and no exception leaves it.
#include "sonmark.h"

#include <algorithm>
#include <memory>
#include <new>
#include <vector>

#include "extractor/landmark_extractor.h"

namespace {

// Extractor 1 analyses the stream less its first 256 samples: a frame grid
// half a hop later than extractor 0's.
constexpr int32_t kSecondGridOffset = 256;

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

namespace {

void writeRecords(const std::vector<sonmark::Fingerprint>& records, size_t count, unsigned char* out) {
    for (size_t k = 0; k < count; ++k, out += SONMARK_RECORD_BYTES) {
        const uint32_t hash = records[k].hash;
        const uint16_t frame = records[k].frame;
        out[0] = static_cast<unsigned char>(hash);
        out[1] = static_cast<unsigned char>(hash >> 8);
        out[2] = static_cast<unsigned char>(hash >> 16);
        out[3] = static_cast<unsigned char>(hash >> 24);
        out[4] = static_cast<unsigned char>(frame);
        out[5] = static_cast<unsigned char>(frame >> 8);
    }
}

}  // namespace

extern "C" {

SONMARK_API Sonmarker* CreateSonmarker(void) {
    try {
        auto handle = std::make_unique<Sonmarker>();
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
        std::inplace_merge(merged.begin(), merged.begin() + firstEnd, merged.end());
        merged.erase(std::unique(merged.begin(), merged.end()), merged.end());
    } catch (...) {
        // Out of memory midway: the extractors may be partly advanced, so the
        // only consistent state to leave is the start of a new stream.
        handle->restartStream();
        merged.clear();
        *outputBytes = 0;
        return;
    }

    const size_t written = std::min(merged.size(), static_cast<size_t>(capacity / SONMARK_RECORD_BYTES));
    writeRecords(merged, written, static_cast<unsigned char*>(output));
    *outputBytes = static_cast<int32_t>(written * SONMARK_RECORD_BYTES);
}

SONMARK_API void DestroySonmarker(Sonmarker* handle) {
    delete handle;
}

}  // extern "C"
