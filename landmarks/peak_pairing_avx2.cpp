// Pairing with AVX2: the portable kernel's method, with the bins of 16
// peaks tested against an anchor's window in one comparison.
#include "landmarks/peak_pairing.h"

#if defined(__x86_64__) || defined(__i386__)

#include <immintrin.h>

#include <algorithm>
#include <bit>

#if defined(__clang__)
#pragma clang attribute push(__attribute__((target("avx2"))), apply_to = function)
#else
#pragma GCC push_options
#pragma GCC target("avx2")
#endif

#include "landmarks/strongest_targets.h"

namespace sonmark {

int pairPeaksAvx2(const PeakList& peaks, uint32_t frameBase, std::vector<PeakPair>& out) {
    const int anchorRows = std::max(peaks.rowCount() - kPairLookAhead, 0);
    const Peak* all = peaks.peaks();
    const int16_t* bins = peaks.bins();
    const __m256i width = _mm256_set1_epi16(kBinsBelow + kBinsAbove);
    const __m256i minusOne = _mm256_set1_epi16(-1);
    for (int d = 0; d < anchorRows; ++d) {
        const auto anchorFrame = static_cast<uint16_t>(frameBase + static_cast<uint32_t>(d));
        const int32_t first = peaks.rowBegin(d + 1), end = peaks.rowBegin(d + 1 + kPairLookAhead);
        for (const Peak& anchor : peaks.row(d)) {
            const __m256i lowest = _mm256_set1_epi16(static_cast<int16_t>(anchor.bin - kBinsBelow));
            const __m256i own = _mm256_set1_epi16(static_cast<int16_t>(anchor.bin));
            StrongestTargets best;
            for (int32_t k = first; k < end; k += 16) {
                // Lanes past the end read the list's padding and are masked off.
                const __m256i b = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(bins + k));
                const __m256i offset = _mm256_sub_epi16(b, lowest);
                // offset in 0..149, and not the own bin; two mask bits per lane.
                const __m256i inWindow = _mm256_andnot_si256(_mm256_cmpgt_epi16(offset, width),
                                                             _mm256_cmpgt_epi16(offset, minusOne));
                const __m256i wanted = _mm256_andnot_si256(_mm256_cmpeq_epi16(b, own), inWindow);
                const int32_t left = end - k;
                const uint32_t lanes = left >= 16 ? 0x55555555u : ((uint32_t{1} << (2 * left)) - 1) & 0x55555555u;
                for (uint32_t m = static_cast<uint32_t>(_mm256_movemask_epi8(wanted)) & lanes; m != 0; m &= m - 1) {
                    best.consider(all, k + static_cast<int32_t>(__builtin_ctz(m) / 2));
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
int pairPeaksAvx2(const PeakList& peaks, uint32_t frameBase, std::vector<PeakPair>& out) {
    return pairPeaksPortable(peaks, frameBase, out);
}
}  // namespace sonmark

#endif
