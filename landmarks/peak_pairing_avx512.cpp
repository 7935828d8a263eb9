// Pairing with AVX-512 (F, BW): the portable kernel's method, with the bins
// of 32 peaks tested against an anchor's window in one comparison.
#include "landmarks/peak_pairing.h"

#if defined(__x86_64__) && !defined(SONMARK_NO_AVX512)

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

int pairPeaksAvx512(const PeakList& peaks, uint32_t frameBase, std::vector<PeakPair>& out) {
    const int anchorRows = std::max(peaks.rowCount() - kPairLookAhead, 0);
    const Peak* all = peaks.peaks();
    const int16_t* bins = peaks.bins();
    const __m512i width = _mm512_set1_epi16(kBinsBelow + kBinsAbove);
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
                for (uint32_t m = _mm512_mask_cmpneq_epi16_mask(inWindow, b, own); m != 0; m &= m - 1) {
                    best.consider(all, k + static_cast<int32_t>(__builtin_ctz(m)));
                }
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

#else  // the dispatcher never selects it

namespace sonmark {
int pairPeaksAvx512(const PeakList& peaks, uint32_t frameBase, std::vector<PeakPair>& out) {
    return pairPeaksPortable(peaks, frameBase, out);
}
}  // namespace sonmark

#endif
