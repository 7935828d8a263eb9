/*
 * Counts the heap allocations a fingerprinting handle causes in three phases: its creation, a run
 * of calls with mixed block sizes, and one call with the whole audio. The phases share one handle,
 * so the later ones meet whatever buffers the earlier ones left. Each figure is the difference of
 * two counter readings, and printing waits until the last has been taken.
 */
#include <algorithm>
#include <cstdio>
#include <iterator>
#include <vector>

#include "api/sonmark.h"
#include "bench/allocation_counter.h"
#include "bench/figures.h"

namespace sonmark::bench {

namespace {

// Block sizes of every kind up to 64 KB (32768 samples), in a fixed order.
constexpr int32_t kBlockSizes[] = {4096, 1, 32768, 0, 255, 1000, 512, 32767, 2047, 4096, 8192, 20000, 3, 16384};

// Feeds audio in blocks cycling through kBlockSizes until samples
// are used up; returns the calls made.
int64_t feedMixedBlocks(Sonmarker* handle, std::span<const int16_t> audio, std::vector<unsigned char>& output) {
    int64_t calls = 0;
    size_t at = 0;
    // k advances even when a block adds no samples, so the 0 entry costs one call and cannot stall
    // the loop. The 14 sizes sum to 122121 samples: 4800000 samples take 39 full cycles and 6 more
    // calls, the last cut from 1000 to 161, 552 in all.
    for (size_t k = 0; at < audio.size(); ++k, ++calls) {
        const auto size = static_cast<size_t>(kBlockSizes[k % std::size(kBlockSizes)]);
        const auto count = static_cast<int32_t>(std::min(size, audio.size() - at));
        // Set anew for each call: it passes the room in, and the call overwrites it with the bytes
        // written.
        auto bytes = static_cast<int32_t>(output.size());
        ComputeSonmarks(handle, audio.data() + at, count, output.data(), &bytes);
        at += static_cast<size_t>(count);
    }
    return calls;
}

}  // namespace

void printSteadyStateAllocations(std::span<const int16_t> audio) {
    std::vector<unsigned char> output(static_cast<size_t>(SONMARK_OUTPUT_BYTES(32768)));
    const auto part = audio.first(std::min<size_t>(audio.size(), 8000 * 600));

    const int64_t beforeCreate = heapAllocations();
    Sonmarker* handle = CreateSonmarker();
    const int64_t created = heapAllocations();
    const int64_t calls = feedMixedBlocks(handle, part, output);
    const int64_t afterCalls = heapAllocations();
    // For contrast, the whole audio in one block.
    const auto whole = audio;
    // Allocated before beforeLarge is read, so this buffer counts in neither phase.
    std::vector<unsigned char> large(static_cast<size_t>(SONMARK_OUTPUT_BYTES(static_cast<int32_t>(whole.size()))));
    auto bytes = static_cast<int32_t>(large.size());
    const int64_t beforeLarge = heapAllocations();
    ComputeSonmarks(handle, whole.data(), static_cast<int32_t>(whole.size()), large.data(), &bytes);
    const int64_t afterLarge = heapAllocations();
    DestroySonmarker(handle);

    std::printf("3b. Heap allocations (counted by the program's operator new, which the library uses)\n");
    std::printf("   CreateSonmarker                         %lld\n", static_cast<long long>(created - beforeCreate));
    std::printf("   %lld calls from the first on, blocks of 0..32768 samples (%.0f s of audio): %lld\n",
                static_cast<long long>(calls), static_cast<double>(part.size()) / kLibraryRate,
                static_cast<long long>(afterCalls - created));
    std::printf("   one block of %.0f s (beyond 64 KB: only its record list may grow)  %lld\n",
                static_cast<double>(whole.size()) / kLibraryRate, static_cast<long long>(afterLarge - beforeLarge));
}

}  // namespace sonmark::bench
