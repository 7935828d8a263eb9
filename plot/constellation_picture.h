// The constellation picture: an excerpt's spectrogram in dB, its spectral
// peaks, and its anchor-to-target pairs as lines.
#pragma once

#include "canvas.h"
#include "constellation.h"
#include "picture_views.h"

namespace sonmark::plot {

void drawConstellation(const Canvas& canvas, const Constellation& model, const ConstellationView& view);

}  // namespace sonmark::plot
