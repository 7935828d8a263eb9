// The entry of sonmark-plot.so.
#include <sstream>

#include "canvas.h"
#include "constellation.h"
#include "constellation_picture.h"
#include "match_picture.h"
#include "peak_levels.h"
#include "picture_module.h"

namespace sonmark::plot {
namespace {

// Call it once the drawing is complete: the bytes show the canvas as it stands now.
std::string pngOf(const Canvas& canvas) {
    std::ostringstream png;
    canvas.writePng(png);
    return std::move(png).str();
}

std::string constellationPng(std::span<const int16_t> samples, int64_t firstFrame, int64_t endFrame, int width,
                             int height, const ConstellationView& view) {
    // The model covers only the asked frames, but samples must start at the stream's first sample,
    // since the frame numbers count from there.
    const Constellation model = computeConstellation(samples, firstFrame, endFrame);
    Canvas canvas(width, height);
    drawConstellation(canvas, model, view);
    return pngOf(canvas);
}

std::string matchPng(const MatchView& view, int width, int height) {
    Canvas canvas(width, height);
    drawMatch(canvas, view);
    return pngOf(canvas);
}

}  // namespace
}  // namespace sonmark::plot

// C linkage keeps the name unmangled, so the loader can find it by the string
// "sonmark_plot_module".
extern "C" __attribute__((visibility("default"))) const sonmark::plot::PictureModule* sonmark_plot_module() {
    using namespace sonmark::plot;
    // Static, so the returned pointer outlives the call. The initialisers follow the order of
    // PictureModule's members.
    static const PictureModule module{&samplesNeeded, &constellationPng, &matchPng, &comparePeakLevels};
    return &module;
}
