// The constellation picture: an excerpt's spectrogram in dB, its spectral
// peaks, and its anchor-to-target pairs as lines.
#pragma once

#include <string>

#include "canvas.h"
#include "constellation.h"

namespace sonmark::plot {

struct ConstellationView {
    std::string title;          // usually the file name
    int rate = 0;               // analysis rate: sets the seconds and Hz of the axes
    double fromSeconds = 0;     // the time axis
    double toSeconds = 0;
};

void drawConstellation(const Canvas& canvas, const Constellation& model, const ConstellationView& view);

}  // namespace sonmark::plot
