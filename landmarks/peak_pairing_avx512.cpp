// Pairing with AVX-512 (F, BW): the portable kernel's method, with the bins
// of 32 peaks tested against an anchor's window in one comparison, and the
// two strongest of those in the window found by vector maxima.
#include "landmarks/peak_pairing.h"

#if defined(__x86_64__) && !defined(SONMARK_NO_AVX512)

// gcc 12 takes the deliberately undefined source operand of some AVX-512
// intrinsics for an uninitialised variable.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wuninitialized"
#if !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif
#include <immintrin.h>

#include <algorithm>
#include <bit>

#if defined(__clang__)
#pragma clang attribute push(__attribute__((target("avx2,avx512f,avx512bw,bmi"))), apply_to = function)
#else
#pragma GCC push_options
#pragma GCC target("avx2,avx512f,avx512bw,bmi")
#endif

#include "landmarks/strongest_targets.h"

namespace sonmark {

namespace {

// A candidate's power and place in one 64-bit number that orders them as
// the rule does: the stronger first, and of equal powers the earlier. A
// peak's power lies above 2^-14 (and far below 2^114), so its bits less
// those of 2^-14 fit in 58 bits; shifted up by five, they leave room for
// 31 - lane, which is greater for the earlier of two equal powers. (Powers
// below 2^-14, never a peak's, would all tie at the least.) Lanes out of
// the window are 0, below every candidate.
inline __m512i orderKeys(const double* powers, __mmask8 lanes, __m512i tags) {
    const __m512i least = _mm512_set1_epi64(int64_t{1023 - 14} << 52);
    const __m512i bits = _mm512_max_epu64(_mm512_maskz_loadu_epi64(lanes, powers), least);
    return _mm512_maskz_or_epi64(lanes, _mm512_slli_epi64(_mm512_sub_epi64(bits, least), 5), tags);
}

inline uint64_t greatest(const __m512i (&keys)[4]) {
    return _mm512_reduce_max_epu64(_mm512_max_epu64(_mm512_max_epu64(keys[0], keys[1]), _mm512_max_epu64(keys[2], keys[3])));
}

}  // namespace

// The two strongest candidates of each 32 peaks come from two maxima of
// their order keys, without a branch per candidate; those two go to the
// anchor's running choice in order, which keeps the earlier of equal
// powers when the peaks take more than one vector.
int pairPeaksAvx512(const PeakList& peaks, uint32_t frameBase, std::vector<PeakPair>& out) {
    const int anchorRows = std::max(peaks.rowCount() - kPairLookAhead, 0);
    const Peak* all = peaks.peaks();
    const int16_t* bins = peaks.bins();
    const double* powers = peaks.powers();
    const __m512i width = _mm512_set1_epi16(kBinsBelow + kBinsAbove);
    __m512i tags[4];
    for (int q = 0; q < 4; ++q) {
        tags[q] = _mm512_sub_epi64(_mm512_set1_epi64(31 - 8 * q), _mm512_setr_epi64(0, 1, 2, 3, 4, 5, 6, 7));
    }
    for (int d = 0; d < anchorRows; ++d) {
        const auto anchorFrame = static_cast<uint16_t>(frameBase + static_cast<uint32_t>(d));
        const int32_t first = peaks.rowBegin(d + 1), end = peaks.rowBegin(d + 1 + kPairLookAhead);
        for (const Peak& anchor : peaks.row(d)) {
            const __m512i lowest = _mm512_set1_epi16(static_cast<int16_t>(anchor.bin - kBinsBelow));
            const __m512i own = _mm512_set1_epi16(static_cast<int16_t>(anchor.bin));
            StrongestTargets best;
            for (int32_t k = first; k < end; k += 32) {
                const int32_t left = end - k;
                const __mmask32 lanes = left >= 32 ? ~__mmask32{0} : (__mmask32{1} << left) - 1;
                const __m512i b = _mm512_maskz_loadu_epi16(lanes, bins + k);
                // bin - lowest in 0..149 (unsigned), and not the own bin.
                const __mmask32 inWindow = _mm512_mask_cmple_epu16_mask(lanes, _mm512_sub_epi16(b, lowest), width);
                const uint32_t candidates = _mm512_mask_cmpneq_epi16_mask(inWindow, b, own);
                if (candidates == 0) continue;
                __m512i keys[4];
#pragma GCC unroll 4
                for (int q = 0; q < 4; ++q) {
                    keys[q] = orderKeys(powers + k + 8 * q, static_cast<__mmask8>(candidates >> (8 * q)), tags[q]);
                }
                const uint64_t strongest = greatest(keys);
                best.consider(all, k + 31 - static_cast<int32_t>(strongest & 31));
                if ((candidates & (candidates - 1)) == 0) continue;  // a single candidate
                const __m512i taken = _mm512_set1_epi64(static_cast<int64_t>(strongest));
#pragma GCC unroll 4
                for (int q = 0; q < 4; ++q) keys[q] = _mm512_mask_mov_epi64(keys[q], _mm512_cmpeq_epu64_mask(keys[q], taken), _mm512_setzero_si512());
                best.consider(all, k + 31 - static_cast<int32_t>(greatest(keys) & 31));
            }
            best.emit(all, anchorFrame, d, anchor.bin, out);
        }
    }
    return anchorRows;
}

}  // namespace sonmark

#if defined(__clang__)
#pragma clang attribute pop
#else
#pragma GCC pop_options
#endif
#pragma GCC diagnostic pop

#else  // the dispatcher never selects it

namespace sonmark {
int pairPeaksAvx512(const PeakList& peaks, uint32_t frameBase, std::vector<PeakPair>& out) {
    return pairPeaksPortable(peaks, frameBase, out);
}
}  // namespace sonmark

#endif
