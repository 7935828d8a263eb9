// Fingerprints a whole AudioSource through one library handle, block by
// block, in constant memory.
//
//     StreamFingerprinter fingerprinter;           // one handle, many files
//     auto result = fingerprinter.run(*source, [&](const FingerprintRecord& r) { ... });
//     if (result.error) report(result.error->what());
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <vector>

#include "audio_source.h"

struct Sonmarker;

namespace sonmark::audio {

// Samples handed to the library per call.
inline constexpr size_t kBlockSamples = 4096;
// The library's framing, needed to turn frame indices into time.
inline constexpr int kFrameSamples = 2048;
inline constexpr int kHopSamples = 512;

struct FingerprintRecord {
    uint64_t frame;  // anchor frame counted from the start of the stream
    uint32_t hash;
    // The library's 16-bit frame field, which wraps at 65536.
    uint16_t wireFrame() const { return static_cast<uint16_t>(frame); }
};

// The library numbers frames modulo 65536 (about 70 minutes at 8000 Hz).
// Records arrive a bounded number of frames after their anchor, so the full
// index is the latest one at or before the frames completed so far that has
// the same low 16 bits.
uint64_t unwrapFrame(uint16_t wireFrame, uint64_t samplesFed);

struct StreamResult {
    uint64_t samples = 0;
    uint64_t records = 0;
    std::optional<AudioSourceError> error;  // the source failed part-way
};

using RecordCallback = std::function<void(const FingerprintRecord&)>;
using ProgressCallback = std::function<void(uint64_t samplesSoFar)>;

class StreamFingerprinter {
public:
    StreamFingerprinter();  // throws std::bad_alloc
    ~StreamFingerprinter();
    StreamFingerprinter(const StreamFingerprinter&) = delete;
    StreamFingerprinter& operator=(const StreamFingerprinter&) = delete;

    // Starts a new stream, feeds the source to its end and hands every
    // record to onRecord in the library's order. Records made before a
    // source fault are delivered; the fault is returned, not thrown.
    StreamResult run(AudioSource& source, const RecordCallback& onRecord,
                     const ProgressCallback& onProgress = {});

private:
    Sonmarker* handle_;
    std::vector<int16_t> samples_;
    std::vector<unsigned char> output_;
};

}  // namespace sonmark::audio
