// The schedule of the 2048-point split-radix transform, laid out for fast
// kernels: per L-shaped stage, the start of every block it transforms and
// the Q30 twiddles of its butterflies in contiguous arrays.
//
// Within one stage every butterfly touches its own four elements, so the
// butterflies of a stage may run in any order, and the Q butterflies of one
// block (t = 0..Q-1, at consecutive positions) in parallel vector lanes.
#pragma once

#include <array>
#include <cstdint>
#include <vector>

namespace sonmark {

inline constexpr int kFftStages = 10;  // L-shaped stages, block lengths 2048 .. 4

struct FftStage {
    int32_t quarter;         // Q = block length / 4
    int32_t twiddleOffset;   // index of t = 0 in the twiddle arrays
    int32_t blockOffset;     // index of the first block start in blockStarts
    int32_t blockCount;
};

struct FftPlan {
    std::array<FftStage, kFftStages> stages;
    // For stage s and t = 0..Q-1 at twiddleOffset + t: cos and sin of the
    // angles t*e and 3*t*e in Q30 (e = 2048 / block length).
    // minusCc1 holds -cc1. Each array has 8 entries of padding at its end,
    // so that eight lanes may be loaded from any t + 1.
    std::vector<int32_t> cc1, minusCc1, ss1, cc3, ss3;
    std::vector<int32_t> blockStarts;
    std::vector<int32_t> pairStarts;      // first element of each length-2 butterfly
    // Blocks a kernel may finish depth first, all their stages at once: every
    // block of length 16, and the blocks of length 8 that do not lie in one.
    // A block's later stages touch only its own elements, so finishing it
    // early changes no result.
    std::vector<int32_t> blocksOf16, lone8Blocks;
    std::array<int32_t, 2048> bitReverse;  // 11-bit reversal of every index

    // The plan is the same for every transform; it is built on first use and
    // only read afterwards, so all threads share it.
    static const FftPlan& get();
};

// Q30 cosine and sine tables of the 2048 twiddle angles, and the bit-reverse
// table, exactly as the transform's contract defines them.
void fillFftTables(std::array<int32_t, 2048>& cosTable, std::array<int32_t, 2048>& sinTable,
                   std::array<int32_t, 2048>& bitReverseTable);

}  // namespace sonmark
