/*
 * Reads a decoded stream to its end, giving each block to both the landmark collector and a
 * content hash, then returns the two results with the length and tags; the path overload only
 * opens the source first.
 */
#include "audio_landmarks.h"

#include "index/content_hash.h"

namespace sonmark::audio {

AudioLandmarks readAudioLandmarks(const std::string& path, const AudioSourceOptions& options,
                                  index::LandmarkCollector& collector,
                                  const std::function<void(uint64_t)>& onProgress) {
    const auto source = openAudioSource(path, options);
    return readAudioLandmarks(*source, collector, onProgress);
}

AudioLandmarks readAudioLandmarks(AudioSource& source, index::LandmarkCollector& collector,
                                  const std::function<void(uint64_t)>& onProgress) {
    // Without this, landmarks and the sample count of the previous file would carry over into this
    // one.
    collector.reset();
    index::ContentHash hash;
    std::vector<int16_t> block(1 << 15);
    // Zero means the end of the stream; a fault throws out of the loop, so no partial result is
    // returned.
    while (const size_t n = source.read(block)) {
        const std::span<const int16_t> samples(block.data(), n);
        collector.feed(samples);
        hash.feed(samples);
        if (onProgress) onProgress(collector.sampleCount());
    }
    AudioLandmarks out;
    out.landmarks = collector.landmarks();
    out.samples = collector.sampleCount();
    out.contentHash = hash.value();
    out.title = source.metadata().title;
    out.artist = source.metadata().artist;
    return out;
}

}  // namespace sonmark::audio
