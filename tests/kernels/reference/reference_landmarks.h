// Peak picking and pairing written as their algorithms read: the mask walk
// over every cell, and for each anchor every candidate collected, sorted
// stably by power and taken in order. The fast kernels are compared
// against these.
#pragma once

#include <array>
#include <cstdint>
#include <vector>

namespace sonmark::reference {

using PowerRows = std::vector<std::array<double, 512>>;

struct Cell {
    bool isPeak = false;
    double power = 0.0;
};
using PeakRows = std::vector<std::array<Cell, 512>>;

struct Pair {
    uint16_t anchorFrame;
    int16_t anchorBin, targetBin, frameDelta;
    friend bool operator==(const Pair&, const Pair&) = default;
};

// Judges rows 5..count-6; returns count - 10 peak rows.
PeakRows pickPeaks(const PowerRows& rows);

// Pairs the anchors of rows 0..R-25 (row d is frame base + d).
std::vector<Pair> pairPeaks(const PeakRows& rows, uint32_t base);

}  // namespace sonmark::reference
