// The first samples of a source and no more: a clip to identify is read up
// to what identification uses, so an endless input costs bounded time and
// memory. Whether the source went on is known afterwards.
#pragma once

#include <memory>

#include "audio_source.h"

namespace sonmark::audio {

class SampleLimit final : public AudioSource {
public:
    SampleLimit(std::unique_ptr<AudioSource> source, uint64_t maxSamples);

    // Ends after maxSamples; the source is then asked for one sample more,
    // only to learn whether it had any (a fault there counts as more: it
    // lies beyond what is used).
    size_t read(std::span<int16_t> samples) override;
    int rate() const override { return source_->rate(); }
    const AudioMetadata& metadata() const override { return source_->metadata(); }

    // The source held samples beyond the limit (known once read returned 0).
    bool cut() const { return cut_; }

private:
    std::unique_ptr<AudioSource> source_;
    uint64_t left_;
    bool peeked_ = false;
    bool cut_ = false;
};

}  // namespace sonmark::audio
