/*
 * Cuts the samples into blocks, passes each to ComputeSonmarks and adds the bytes it gives back to
 * the digest before the next block reuses the buffer.
 */
#include "bench/api_runs.h"

#include <algorithm>

#include "api/sonmark.h"

namespace sonmark::bench {

void feedInBlocks(Sonmarker* handle, std::span<const int16_t> samples, int32_t blockSize,
                  std::vector<unsigned char>& output, RecordDigest& digest) {
    const auto need = static_cast<size_t>(SONMARK_OUTPUT_BYTES(blockSize));
    // The buffer only grows, so later calls with the same vector and block size allocate nothing
    // here.
    if (output.size() < need) output.resize(need);
    for (size_t at = 0; at < samples.size(); at += static_cast<size_t>(blockSize)) {
        const auto count = static_cast<int32_t>(std::min<size_t>(blockSize, samples.size() - at));
        // Set anew for each block: it goes in as the capacity and comes back as the bytes written.
        auto bytes = static_cast<int32_t>(std::min<size_t>(output.size(), INT32_MAX));
        ComputeSonmarks(handle, samples.data() + at, count, output.data(), &bytes);
        digest.add(output.data(), static_cast<size_t>(bytes));
    }
}

}  // namespace sonmark::bench
