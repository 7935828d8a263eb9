// The spectrogram, spectral peaks and anchor/target pairs of an excerpt,
// exactly as the fingerprinter computes them.
//
// The library runs two frame grids half a hop apart (the second one starts
// 256 samples into the stream) and splits every row into two bin channels
// (even and odd FFT bins). The picture shows all four: interleaving the two
// grids gives one column per 256 samples, and channel bin i of channel c is
// FFT bin 2i + c, so every peak is exactly one cell of a 1024-bin
// spectrogram. A record's hash names neither the grid nor the channel, so
// pairs decoded from records could only be placed to within half a hop and
// one FFT bin; instead the model runs the library's own internal stages
// (spectrogram, peak picking, pairing) on the same samples, and a test
// checks that its pairs give exactly the library's records.
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <vector>

#include "spectral/power_rows.h"

namespace sonmark::plot {

inline constexpr int kGrids = 2;
inline constexpr int kGridOffsetSamples = 256;  // second grid's start in the stream
inline constexpr int kColumnSamples = 256;      // one column per half hop

struct Peak {
    int64_t frame = 0;  // on its grid
    int grid = 0;       // 0: frames start at 512·frame; 1: at 512·frame + 256
    int fftBin = 0;     // 0..1023
    double power = 0;
};

struct Pair {
    Peak anchor;
    Peak target;           // same grid and channel as the anchor
    uint32_t hash = 0;     // the record's hash
};

struct Constellation {
    int64_t firstFrame = 0;  // the excerpt: frames firstFrame .. endFrame - 1 of both grids
    int64_t endFrame = 0;
    // Per grid, the power rows of frames firstFrame ..; shorter than the
    // excerpt where the stream has no more complete frames.
    std::array<std::vector<PowerRow>, kGrids> rows;
    std::vector<Peak> peaks;  // every judged peak of the excerpt's frames
    // Every pair with a peak in the excerpt (anchor or target); the
    // library never pairs anchors in the last 29 frames of a stream.
    std::vector<Pair> pairs;
};

// Global column index of a grid's frame: columns interleave the grids.
constexpr int64_t columnOf(int64_t frame, int grid) { return 2 * frame + grid; }

// Stream sample at the centre of a column's frame.
constexpr int64_t columnCentreSample(int64_t column) { return kColumnSamples * column + 1024; }

// Number of complete frames of a grid in a stream of sampleCount samples.
int64_t gridFrames(int64_t sampleCount, int grid);

// The stream samples that decide the excerpt's peaks and pairs: later ones
// change nothing (peaks look 5 frames ahead, pairs 24 peak rows further).
int64_t samplesNeeded(int64_t endFrame);

// samples is the stream from its first sample, at least samplesNeeded(endFrame)
// of them unless the stream ends earlier.
Constellation computeConstellation(std::span<const int16_t> samples, int64_t firstFrame, int64_t endFrame);

}  // namespace sonmark::plot
