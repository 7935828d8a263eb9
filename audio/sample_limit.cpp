/*
 * Passes reads through to the wrapped source while counting down what is left, then probes the
 * source once to set the cut flag.
 */
#include "sample_limit.h"

#include <algorithm>

namespace sonmark::audio {

SampleLimit::SampleLimit(std::unique_ptr<AudioSource> source, uint64_t maxSamples)
    : source_(std::move(source)), left_(maxSamples) {}

size_t SampleLimit::read(std::span<int16_t> samples) {
    if (samples.empty()) return 0;
    if (left_ == 0) {
        // Later reads at the limit must not take further samples from the source.
        if (!peeked_) {
            peeked_ = true;
            int16_t one = 0;
            try {
                cut_ = source_->read(std::span<int16_t>(&one, 1)) > 0;
            } catch (const AudioSourceError&) {
                cut_ = true;
            }
        }
        return 0;
    }
    const size_t n = source_->read(samples.first(static_cast<size_t>(std::min<uint64_t>(samples.size(), left_))));
    // A source that ends early returns 0 with left_ still above 0, so no probe follows and cut_
    // stays false.
    left_ -= n;
    return n;
}

}  // namespace sonmark::audio
