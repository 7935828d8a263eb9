// Sliding maxima of channel rows on 16-bit keys, the prefilter of the vector
// peak finder, and the few rows of them that one call of a channel hands to
// the next.
//
// A key keeps the exponent and the ten leading mantissa bits of a power
// (powers are never negative, so the bits of the double grow with it), cut
// to the range that powers of a frame can reach. The map never reverses an
// order: a key greater than a cell's key belongs to a greater power, so a
// cell with a greater key within its reach in its own row, or within 16
// bins in a neighbouring row, is no peak. Equal keys decide nothing; those
// cells go to the exact comparison.
#pragma once

#include <algorithm>
#include <array>
#include <bit>
#include <cstdint>

#include "landmarks/peak_types.h"

namespace sonmark {

// Keys are stored with their top bit flipped so that signed 16-bit
// comparisons order them: the least key is INT16_MIN.
using PowerKey = int16_t;

// The key of a power: powers below 2^-14 (all below the peak floor) share
// the least key, and the greatest power of a frame (below 2^22) stays
// below the top of the range, which clamps anything beyond it.
inline PowerKey powerKey(double power) {
    const uint64_t bits = std::bit_cast<uint64_t>(power);
    constexpr int64_t kLeast = int64_t{1023 - 14} << 10;
    const int64_t raw = std::clamp(static_cast<int64_t>(bits >> 42) - kLeast, int64_t{0}, int64_t{0xFFFF});
    return static_cast<PowerKey>(raw - 0x8000);
}

// One row's keys, padded with the least key, which is below every power
// that can be a peak.
struct RowKeys {
    static constexpr int kPad = 64;
    static constexpr int kSize = kChannelBins + 2 * kPad;
    static constexpr PowerKey kLeastKey = INT16_MIN;

    RowKeys() {
        std::fill(cells_, cells_ + kPad, kLeastKey);
        std::fill(cells_ + kPad + kChannelBins, std::end(cells_), kLeastKey);
    }

    const PowerKey* cells() const { return cells_ + kPad; }

    alignas(64) PowerKey cells_[kSize];  // a row starts a 64-byte line
};

// The maxima of one row's keys over 25 bins (reach 12), 33 bins (reach 16)
// and 41 bins (reach 20) around each, cut at the row's ends, for bins
// kFrom..kTo-1 (AVX2) or all bins (AVX-512, in whole 64-byte lines).
struct RowMaxima {
    static constexpr int kFrom = 16, kTo = 512;  // the bins peak finding reads, in whole vectors

    const PowerKey* reach12() const { return reach12_; }
    const PowerKey* reach16() const { return reach16_; }
    const PowerKey* reach20() const { return reach20_; }

    alignas(64) PowerKey reach12_[kChannelBins];
    alignas(64) PowerKey reach16_[kChannelBins];
    alignas(64) PowerKey reach20_[kChannelBins];
};

// The keys of row, and the maxima of those keys (AVX2; only called where
// the processor has it).
void computeRowKeysAvx2(const double* row, RowKeys& keys);
void computeRowMaximaAvx2(const RowKeys& keys, RowMaxima& maxima);
// The same with AVX-512 (F, BW; only called where the processor has them).
void computeRowKeysAvx512(const double* row, RowKeys& keys);
void computeRowMaximaAvx512(const RowKeys& keys, RowMaxima& maxima);

// The keys of the eleven rows around the row being judged, row r in slot
// (r + shift) mod 11, and the maxima of the five middle ones, row r in
// slot (r + shift) mod 5. A call of a channel of count rows ends with the
// keys of all its rows and the maxima of its rows up to count - 4; the
// caller keeps the last ten rows in front of the next call, where they are
// rows 0..9, and rows 3..6 are the first whose maxima that call needs. Renumbering the slots hands them over.
class RowMaximaCarry {
public:
    static constexpr int kKeyRows = 11;
    static constexpr int kMaximaRows = 5;

    // Forgets the rows held (a new stream, or rows that are not kept).
    void clear() { holdsFirstRows_ = false; }
    // True when the slots hold the keys of the call's rows 0..9 and the
    // maxima of its rows 3..6.
    bool holdsFirstRows() const { return holdsFirstRows_; }
    RowKeys& keys(int row) { return keys_[static_cast<size_t>((row + keyShift_) % kKeyRows)]; }
    RowMaxima& maxima(int row) { return maxima_[static_cast<size_t>((row + maximaShift_) % kMaximaRows)]; }
    // After a call of count rows: its row count - 10 becomes row 0.
    void handOver(int count) {
        keyShift_ = (keyShift_ + count - 10) % kKeyRows;
        maximaShift_ = (maximaShift_ + count - 10) % kMaximaRows;
        holdsFirstRows_ = true;
    }

private:
    std::array<RowKeys, kKeyRows> keys_;
    std::array<RowMaxima, kMaximaRows> maxima_;
    int keyShift_ = 0;
    int maximaShift_ = 0;
    bool holdsFirstRows_ = false;
};

}  // namespace sonmark
