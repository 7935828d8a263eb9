// The pictures as a module (sonmark-plot.so): cairo and its ~20 libraries
// are loaded by the plot command only.
#pragma once

#include <cstdint>
#include <span>
#include <string>

#include "peak_levels.h"
#include "picture_views.h"

namespace sonmark::plot {

struct PictureModule {
    // constellation.h's samplesNeeded.
    int64_t (*samplesNeeded)(int64_t endFrame);
    // The PNG bytes of the constellation picture of frames firstFrame ..
    // endFrame - 1 of samples (the stream from its first sample).
    std::string (*constellationPng)(std::span<const int16_t> samples, int64_t firstFrame, int64_t endFrame,
                                    int width, int height, const ConstellationView& view);
    // The PNG bytes of the match picture.
    std::string (*matchPng)(const MatchView& view, int width, int height);
    // peak_levels.h's comparePeakLevels (it needs the library's internal
    // stages, which only this module links).
    PeakLevels (*comparePeakLevels)(std::span<const int16_t> clip, std::span<const int16_t> reference);
};

// Loads the module on the first call. Throws index::ModuleLoadError.
const PictureModule& pictureModule();

}  // namespace sonmark::plot

// The module's one exported function.
extern "C" const sonmark::plot::PictureModule* sonmark_plot_module();
