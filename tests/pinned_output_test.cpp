// Pins the exact output of long streams, so that any change of a bit in the
// pipeline (FFT rounding, window, peak rule, pairing, merge) shows up here.
// The streams are made with integer arithmetic only: identical everywhere.
#include <gtest/gtest.h>

#include <vector>

#include "sonmark_host.h"
#include "test_signals.h"

namespace sonmark::testing {
namespace {

// Triangle-wave notes that change every 4000 samples, with a decaying
// envelope, plus LCG noise bursts.
std::vector<int16_t> integerMusic(size_t count) {
    std::vector<int16_t> out(count);
    uint32_t lcg = 2024;
    uint32_t phase[3] = {0, 0, 0};
    for (size_t k = 0; k < count; ++k) {
        const uint32_t note = static_cast<uint32_t>(k / 4000);
        int64_t v = 0;
        for (uint32_t i = 0; i < 3; ++i) {
            const uint32_t step = 2000000u + ((note * 7 + i * 13) % 23) * 1500000u;
            phase[i] += step;
            const int64_t tri = static_cast<int64_t>(phase[i] >> 16) - 32768;  // sawtooth
            v += (tri < 0 ? -tri : tri) - 16384;                               // triangle
        }
        const int64_t envelope = 1024 - static_cast<int64_t>((k % 4000) / 8);   // 1024 .. 525
        v = v * envelope / 2048;
        lcg = lcg * 1664525u + 1013904223u;
        if ((k / 1000) % 9 == 4) v += static_cast<int64_t>(lcg >> 20) - 2048;
        out[k] = static_cast<int16_t>(v < -32768 ? -32768 : (v > 32767 ? 32767 : v));
    }
    return out;
}

struct Digest {
    size_t records = 0;
    uint64_t hashSum = 0;
    uint64_t fnv = 1469598103934665603u;  // FNV-1a over (frame, hash) in output order
};

Digest digest(const std::vector<Record>& records) {
    Digest d;
    for (const Record& r : records) {
        ++d.records;
        d.hashSum += r.hash;
        for (uint64_t v : {uint64_t{r.frame}, uint64_t{r.hash}}) {
            d.fnv = (d.fnv ^ v) * 1099511628211u;
        }
    }
    return d;
}

std::vector<int32_t> blocksOf(int32_t size, size_t total) {
    std::vector<int32_t> sizes(total / static_cast<size_t>(size), size);
    if (total % static_cast<size_t>(size)) sizes.push_back(static_cast<int32_t>(total % static_cast<size_t>(size)));
    return sizes;
}

TEST(PinnedOutput, LongStreams) {
    struct Case { const char* name; std::vector<int16_t> samples; size_t records; uint64_t hashSum, fnv; };
    const Case cases[] = {
        {"lcg, 5 minutes at 8 kHz", lcgStream(2400000), 41336, 86425029228u, 10626161307857535899u},
        {"integer music, 5 minutes at 8 kHz", integerMusic(2400000), 29120, 69771025443u, 6417244145968250339u},
    };
    for (const Case& c : cases) {
        Handle h = makeHandle();
        const Digest d = digest(computeInBlocks(h.get(), c.samples, blocksOf(4096, c.samples.size())));
        EXPECT_EQ(d.records, c.records) << c.name;
        EXPECT_EQ(d.hashSum, c.hashSum) << c.name;
        EXPECT_EQ(d.fnv, c.fnv) << c.name;
    }
}

}  // namespace
}  // namespace sonmark::testing
