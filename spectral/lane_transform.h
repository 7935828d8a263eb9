// The transform of W frames at once, one frame in each 32-bit lane of a
// vector: element n of frame f is at re[n * W + f] (and im). Every lane goes
// through exactly the integer operations of the one-frame transform, with
// the same twiddle in all lanes, so no stage moves values between lanes.
//
// The blocks are finished depth first (a block's L-butterflies, then its
// half and its two quarters): a block's later stages touch only its own
// elements, so any order that finishes a block before its parts gives the
// same results, and this one keeps every block of 256 elements or fewer
// (32 KiB of 16 lanes) in the first-level cache from start to end.
//
// Output position p holds bin rev11(p), so bins 0..1023 are the even
// positions. The pruned form (kEven) computes and stores only those: the
// second output of every length-2 butterfly, and the last element of every
// block of 4, land on odd positions and are neither computed nor written.
//
// This header holds templates only. A kernel family includes it where its
// vector target is in force and instantiates it with its vector type V:
//   V::Reg, V::kLanes, load, store, add, sub, zero, broadcast,
//   times4 (x << 2), oddDown (odd 32-bit lanes to the even ones),
//   mulEven (signed 32 x 32 -> 64 of the even lanes),
//   join (even lanes from the odd halves of one, odd lanes from another).
#pragma once

#include <cstdint>

#include "fft_plan.h"

namespace sonmark::lanes {

// Everything of a butterfly must be inlined: a call would spill the
// twiddles and clear the upper register halves on every butterfly.
#define SONMARK_LANE_INLINE inline __attribute__((always_inline))

template <class V>
struct LaneTransform {
    using Reg = typename V::Reg;
    static constexpr int W = V::kLanes;

    // floor(a * b / 2^30) is the high half of the 64-bit product 4a * b
    // (exact: |a| < 2^28 and |b| <= 2^30), and that high half is the low 32
    // bits the arithmetic shift of the one-frame form keeps. The even lanes
    // multiply in place, the odd ones moved down.
    struct Operand {
        Reg even, odd;
    };
    static SONMARK_LANE_INLINE Operand operand(Reg a) {
        const Reg a4 = V::times4(a);
        return {a4, V::oddDown(a4)};
    }
    // floor(a*x / 2^30) - floor(b*y / 2^30) and the sum, x and y the same in
    // every lane (so in the even and odd positions alike).
    static SONMARK_LANE_INLINE Reg difference(const Operand& a, Reg x, const Operand& b, Reg y) {
        return V::join(V::sub(V::mulEven(a.even, x), V::mulEven(b.even, y)),
                       V::sub(V::mulEven(a.odd, x), V::mulEven(b.odd, y)));
    }
    static SONMARK_LANE_INLINE Reg sum(const Operand& a, Reg x, const Operand& b, Reg y) {
        return V::join(V::add(V::mulEven(a.even, x), V::mulEven(b.even, y)),
                       V::add(V::mulEven(a.odd, x), V::mulEven(b.odd, y)));
    }

    struct Twiddles {
        Reg cc1, minusCc1, ss1, cc3, ss3;
    };

    // Loads above, stores below: without it gcc reloads inputs after the
    // stores rather than keep them in registers.
    static SONMARK_LANE_INLINE void barrier() { asm volatile("" ::: "memory"); }

    // One L-butterfly on elements a, a+Q, a+2Q, a+3Q of every lane. kReal:
    // the imaginary inputs are zero (not read), and so are those of the
    // first two outputs (not written).
    template <bool kReal>
    static SONMARK_LANE_INLINE void butterfly(int32_t* re, int32_t* im, int32_t a, int32_t quarter, const Twiddles& tw) {
        const int32_t step = quarter * W;
        int32_t* r0 = re + a * W;
        int32_t* i0 = im + a * W;
        Reg p, q, u, w;
        if constexpr (kReal) {
            const Reg x0r = V::load(r0), x1r = V::load(r0 + step), x2r = V::load(r0 + 2 * step),
                      x3r = V::load(r0 + 3 * step);
            barrier();
            V::store(r0, V::add(x0r, x2r));
            V::store(r0 + step, V::add(x1r, x3r));
            p = u = V::sub(x0r, x2r);
            q = w = V::sub(x1r, x3r);
        } else {
            const Reg x0r = V::load(r0), x1r = V::load(r0 + step), x2r = V::load(r0 + 2 * step),
                      x3r = V::load(r0 + 3 * step);
            const Reg x0i = V::load(i0), x1i = V::load(i0 + step), x2i = V::load(i0 + 2 * step),
                      x3i = V::load(i0 + 3 * step);
            barrier();
            V::store(r0, V::add(x0r, x2r));
            V::store(i0, V::add(x0i, x2i));
            V::store(r0 + step, V::add(x1r, x3r));
            V::store(i0 + step, V::add(x1i, x3i));
            const Reg dr02 = V::sub(x0r, x2r), di02 = V::sub(x0i, x2i);
            const Reg dr13 = V::sub(x1r, x3r), di13 = V::sub(x1i, x3i);
            p = V::add(dr02, di13);
            q = V::sub(dr13, di02);
            u = V::sub(dr02, di13);
            w = V::add(dr13, di02);
        }
        const Operand op = operand(p), oq = operand(q), ou = operand(u), ow = operand(w);
        V::store(r0 + 2 * step, difference(op, tw.cc1, oq, tw.ss1));
        V::store(i0 + 2 * step, difference(oq, tw.minusCc1, op, tw.ss1));
        V::store(r0 + 3 * step, sum(ou, tw.cc3, ow, tw.ss3));
        V::store(i0 + 3 * step, difference(ow, tw.cc3, ou, tw.ss3));
    }

    // The butterfly of t = 0, whose twiddles are exactly 1 (2^30) and 0:
    // floor(2^30 * x / 2^30) = x and floor(0 * x / 2^30) = 0, so
    // x2 = (p, -q) and x3 = (u, w) without products.
    // kSkipX3: the fourth element is not needed (a block of 4, pruned).
    template <bool kReal, bool kSkipX3 = false>
    static SONMARK_LANE_INLINE void firstButterfly(int32_t* re, int32_t* im, int32_t a, int32_t quarter) {
        const int32_t step = quarter * W;
        int32_t* r0 = re + a * W;
        int32_t* i0 = im + a * W;
        if constexpr (kReal) {
            const Reg x0r = V::load(r0), x1r = V::load(r0 + step), x2r = V::load(r0 + 2 * step),
                      x3r = V::load(r0 + 3 * step);
            barrier();
            V::store(r0, V::add(x0r, x2r));
            V::store(r0 + step, V::add(x1r, x3r));
            const Reg dr02 = V::sub(x0r, x2r), dr13 = V::sub(x1r, x3r);
            V::store(r0 + 2 * step, dr02);
            V::store(i0 + 2 * step, V::sub(V::zero(), dr13));
            if constexpr (!kSkipX3) {
                V::store(r0 + 3 * step, dr02);
                V::store(i0 + 3 * step, dr13);
            }
        } else {
            const Reg x0r = V::load(r0), x1r = V::load(r0 + step), x2r = V::load(r0 + 2 * step),
                      x3r = V::load(r0 + 3 * step);
            const Reg x0i = V::load(i0), x1i = V::load(i0 + step), x2i = V::load(i0 + 2 * step),
                      x3i = V::load(i0 + 3 * step);
            barrier();
            V::store(r0, V::add(x0r, x2r));
            V::store(i0, V::add(x0i, x2i));
            V::store(r0 + step, V::add(x1r, x3r));
            V::store(i0 + step, V::add(x1i, x3i));
            const Reg dr02 = V::sub(x0r, x2r), di02 = V::sub(x0i, x2i);
            const Reg dr13 = V::sub(x1r, x3r), di13 = V::sub(x1i, x3i);
            V::store(r0 + 2 * step, V::add(dr02, di13));
            V::store(i0 + 2 * step, V::sub(di02, dr13));
            if constexpr (!kSkipX3) {
                V::store(r0 + 3 * step, V::sub(dr02, di13));
                V::store(i0 + 3 * step, V::add(dr13, di02));
            }
        }
    }

    // The length-2 butterfly on a, a + 1 (kEven: its sum at a alone).
    template <bool kReal, bool kEven>
    static SONMARK_LANE_INLINE void pair(int32_t* re, int32_t* im, int32_t a) {
        int32_t* r = re + a * W;
        const Reg r0 = V::load(r), r1 = V::load(r + W);
        if constexpr (!kReal) {
            int32_t* m = im + a * W;
            const Reg m0 = V::load(m), m1 = V::load(m + W);
            barrier();
            V::store(m, V::add(m0, m1));
            if constexpr (!kEven) V::store(m + W, V::sub(m0, m1));
        }
        barrier();
        V::store(r, V::add(r0, r1));
        if constexpr (!kEven) V::store(r + W, V::sub(r0, r1));
    }

    // The smallest blocks held in registers: a block of 8 goes through its
    // L-butterflies, its block of 4 and its three length-2 butterflies
    // with one load and one store of each element (one at a time, each of
    // the five steps would load and store its elements again). The same
    // operations on the same values as the butterflies above.
    struct Complex {
        Reg re, im;
    };
    static SONMARK_LANE_INLINE void firstButterfly(Complex& x0, Complex& x1, Complex& x2, Complex& x3) {
        const Reg dr02 = V::sub(x0.re, x2.re), di02 = V::sub(x0.im, x2.im);
        const Reg dr13 = V::sub(x1.re, x3.re), di13 = V::sub(x1.im, x3.im);
        x0 = {V::add(x0.re, x2.re), V::add(x0.im, x2.im)};
        x1 = {V::add(x1.re, x3.re), V::add(x1.im, x3.im)};
        x2 = {V::add(dr02, di13), V::sub(di02, dr13)};
        x3 = {V::sub(dr02, di13), V::add(dr13, di02)};
    }
    static SONMARK_LANE_INLINE void butterfly(Complex& x0, Complex& x1, Complex& x2, Complex& x3, const Twiddles& tw) {
        const Reg dr02 = V::sub(x0.re, x2.re), di02 = V::sub(x0.im, x2.im);
        const Reg dr13 = V::sub(x1.re, x3.re), di13 = V::sub(x1.im, x3.im);
        x0 = {V::add(x0.re, x2.re), V::add(x0.im, x2.im)};
        x1 = {V::add(x1.re, x3.re), V::add(x1.im, x3.im)};
        const Operand op = operand(V::add(dr02, di13)), oq = operand(V::sub(dr13, di02));
        const Operand ou = operand(V::sub(dr02, di13)), ow = operand(V::add(dr13, di02));
        x2 = {difference(op, tw.cc1, oq, tw.ss1), difference(oq, tw.minusCc1, op, tw.ss1)};
        x3 = {sum(ou, tw.cc3, ow, tw.ss3), difference(ow, tw.cc3, ou, tw.ss3)};
    }
    static SONMARK_LANE_INLINE void pair(Complex& a, Complex& b) {
        const Complex s{V::add(a.re, b.re), V::add(a.im, b.im)};
        b = {V::sub(a.re, b.re), V::sub(a.im, b.im)};
        a = s;
    }
    // Elements 0, 2, 4, ... of a block go back (kEven), or all of them. The
    // register blocks compute every element either way: the values never
    // stored are dropped by the compiler, as they stay in registers.
    template <bool kEven>
    static SONMARK_LANE_INLINE void storeBlockOf(int32_t* re, int32_t* im, int32_t i0, const Complex* x, int n) {
#pragma GCC unroll 8
        for (int k = 0; k < n; k += kEven ? 2 : 1) {
            V::store(re + (i0 + k) * W, x[k].re);
            V::store(im + (i0 + k) * W, x[k].im);
        }
    }
    static SONMARK_LANE_INLINE void loadBlock(const int32_t* re, const int32_t* im, int32_t i0, Complex* x, int n) {
#pragma GCC unroll 8
        for (int k = 0; k < n; ++k) x[k] = {V::load(re + (i0 + k) * W), V::load(im + (i0 + k) * W)};
    }
    // A complex block of 4: its first butterfly, then the pair at its start
    // (kEven: elements 0 and 2 alone).
    template <bool kEven>
    static SONMARK_LANE_INLINE void registerBlock4(int32_t* re, int32_t* im, int32_t i0) {
        Complex x[4];
        loadBlock(re, im, i0, x, 4);
        firstButterfly(x[0], x[1], x[2], x[3]);
        pair(x[0], x[1]);
        storeBlockOf<kEven>(re, im, i0, x, 4);
    }
    // A complex block of 8: two L-butterflies (t = 0, 1), the block of 4 at
    // its start, the pairs at 4 and 6 (kEven: elements 0, 2, 4 and 6 alone).
    template <bool kEven>
    static SONMARK_LANE_INLINE void registerBlock8(const FftPlan& plan, int32_t* re, int32_t* im, int32_t i0) {
        const int32_t at = plan.stages[stageOf(8)].twiddleOffset + 1;
        const Twiddles tw{V::broadcast(plan.cc1[at]), V::broadcast(plan.minusCc1[at]), V::broadcast(plan.ss1[at]),
                          V::broadcast(plan.cc3[at]), V::broadcast(plan.ss3[at])};
        Complex x[8];
        loadBlock(re, im, i0, x, 8);
        firstButterfly(x[0], x[2], x[4], x[6]);
        butterfly(x[1], x[3], x[5], x[7], tw);
        firstButterfly(x[0], x[1], x[2], x[3]);
        pair(x[0], x[1]);
        pair(x[4], x[5]);
        pair(x[6], x[7]);
        storeBlockOf<kEven>(re, im, i0, x, 8);
    }

    static constexpr int stageOf(int length) {
        int s = 0;
        for (int l = 2048; l > length; l /= 2) ++s;
        return s;
    }

    // The block of length L at i0 and everything below it. kReal: its
    // imaginary values are all zero (the block at 0 of a real frame: its
    // first half holds sums of its real elements, and they are neither read
    // nor written); kEven: only the even positions are computed.
    template <int L, bool kReal, bool kEven>
    static void block(const FftPlan& plan, int32_t* re, int32_t* im, int32_t i0) {
        if constexpr (L == 2) {
            pair<kReal, kEven>(re, im, i0);
        } else if constexpr (L == 4 && !kReal) {
            registerBlock4<kEven>(re, im, i0);
        } else if constexpr (L == 8 && !kReal && W == 16) {
            // (16 values and their temporaries need more than the 16
            // registers of AVX2, whose spills cost more than they save.)
            registerBlock8<kEven>(plan, re, im, i0);
        } else if constexpr (L >= 4) {
            constexpr int32_t kQuarter = L / 4;
            firstButterfly<kReal, kEven && L == 4>(re, im, i0, kQuarter);
            if constexpr (kQuarter > 1) {
                const int32_t at = plan.stages[stageOf(L)].twiddleOffset;
                const int32_t* cc1 = plan.cc1.data() + at;
                const int32_t* minusCc1 = plan.minusCc1.data() + at;
                const int32_t* ss1 = plan.ss1.data() + at;
                const int32_t* cc3 = plan.cc3.data() + at;
                const int32_t* ss3 = plan.ss3.data() + at;
                for (int32_t t = 1; t < kQuarter; ++t) {
                    const Twiddles tw{V::broadcast(cc1[t]), V::broadcast(minusCc1[t]), V::broadcast(ss1[t]),
                                      V::broadcast(cc3[t]), V::broadcast(ss3[t])};
                    butterfly<kReal>(re, im, i0 + t, kQuarter, tw);
                }
            }
            block<L / 2, kReal, kEven>(plan, re, im, i0);
            block<L / 4, false, kEven>(plan, re, im, i0 + L / 2);
            block<L / 4, false, kEven>(plan, re, im, i0 + 3 * L / 4);
        }
    }

    // All stages of W real frames (im written, never read). Every element's
    // imaginary part is written by the real block whose second half holds
    // it, except those of positions 0 and 1 (bins 0 and 1024), which stay
    // real to the end: only those two are zeroed.
    static void realInputStages(const FftPlan& plan, int32_t* re, int32_t* im) {
        zeroFirstTwo(im);
        block<2048, true, false>(plan, re, im, 0);
    }
    // The same for bins 0..1023 alone: the odd positions are left holding
    // intermediate values.
    static void realInputStagesLowBins(const FftPlan& plan, int32_t* re, int32_t* im) {
        zeroFirstTwo(im);
        block<2048, true, true>(plan, re, im, 0);
    }
    static SONMARK_LANE_INLINE void zeroFirstTwo(int32_t* im) {
        V::store(im, V::zero());
        V::store(im + W, V::zero());
    }
    // All stages of W complex frames.
    static void stages(const FftPlan& plan, int32_t* re, int32_t* im) { block<2048, false, false>(plan, re, im, 0); }
};

// Bit reversal of the low `bits` bits of i.
constexpr int32_t reverseBits(int32_t i, int bits) {
    int32_t r = 0;
    for (int b = 0; b < bits; ++b) r |= ((i >> b) & 1) << (bits - 1 - b);
    return r;
}

}  // namespace sonmark::lanes
