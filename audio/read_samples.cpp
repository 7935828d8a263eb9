/*
 * Gathers a source block by block until a read returns 0; memory grows with the clip's length.
 */
#include "read_samples.h"

namespace sonmark::audio {

std::vector<int16_t> readAllSamples(AudioSource& source) {
    std::vector<int16_t> samples, block(1 << 15);
    while (const size_t n = source.read(block))
        samples.insert(samples.end(), block.begin(), block.begin() + static_cast<long>(n));
    return samples;
}

}  // namespace sonmark::audio
