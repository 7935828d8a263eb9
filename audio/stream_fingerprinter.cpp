/*
 * Each run resets the one handle, then alternates between filling samples_ from the source and
 * having the library write packed records into output_. The 16-bit frame of a record is widened
 * from the number of samples fed, so that count must include the current block before its records
 * are delivered. Both buffers are sized once and reused by later runs.
 */
#include "stream_fingerprinter.h"

#include <new>

#include "sonmark.h"

namespace sonmark::audio {

uint64_t unwrapFrame(uint16_t wireFrame, uint64_t samplesFed) {
    // The first frame needs 2048 samples and each further one 512 more: 2560 samples complete 2
    // frames.
    const uint64_t completed =
        samplesFed < static_cast<uint64_t>(kFrameSamples) ? 0 : (samplesFed - kFrameSamples) / kHopSamples + 1;
    // The difference is taken modulo 65536: with 65540 frames completed, wire frame 65530 is 10
    // behind, which gives 65530.
    const auto behind = static_cast<uint16_t>(static_cast<uint16_t>(completed) - wireFrame);
    // Going back further than the stream's start would wrap below zero, so the wire value stands
    // as it is.
    return completed >= behind ? completed - behind : wireFrame;
}

StreamFingerprinter::StreamFingerprinter()
    : handle_(CreateSonmarker()),
      samples_(kBlockSamples),
      output_(static_cast<size_t>(SONMARK_OUTPUT_BYTES(kBlockSamples))) {
    if (handle_ == nullptr) throw std::bad_alloc();
}

StreamFingerprinter::~StreamFingerprinter() { DestroySonmarker(handle_); }

StreamResult StreamFingerprinter::run(AudioSource& source, const RecordCallback& onRecord,
                                      const ProgressCallback& onProgress) {
    InitSonmarker(handle_);
    StreamResult result;
    for (;;) {
        size_t count = 0;
        try {
            count = source.read(samples_);
        } catch (const AudioSourceError& e) {
            result.error = e;
            break;
        }
        if (count == 0) break;
        // Goes in as the buffer's capacity and comes back as the bytes written.
        auto bytes = static_cast<int32_t>(output_.size());
        ComputeSonmarks(handle_, samples_.data(), static_cast<int32_t>(count), output_.data(), &bytes);
        result.samples += count;
        for (int32_t k = 0; k < bytes; k += SONMARK_RECORD_BYTES) {
            const unsigned char* record = output_.data() + k;
            onRecord({unwrapFrame(SonmarkRecordFrame(record), result.samples), SonmarkRecordHash(record)});
        }
        result.records += static_cast<uint64_t>(bytes / SONMARK_RECORD_BYTES);
        if (onProgress) onProgress(result.samples);
    }
    return result;
}

}  // namespace sonmark::audio
