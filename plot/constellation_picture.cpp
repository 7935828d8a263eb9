/*
 * Paints the power rows of a model as a coloured image and lays its pairs and peaks over it, with
 * axes, colour bar, title and legend around. drawConstellation derives one decibel range from all
 * rows and gives it to both the image and the bar, so a colour means the same in both. One Scale
 * turns seconds and hertz into pixels for cells, markers and axes alike, which keeps each peak on
 * its cell. The order of the calls is the stacking order: cells, pair lines, peak markers, then
 * the frame and the lettering around it.
 */
#include "constellation_picture.h"

#include <algorithm>
#include <cmath>
#include <cstdio>

#include "colour_map.h"
#include "landmarks/peak_types.h"
#include "decibel_scale.h"

namespace sonmark::plot {
namespace {

constexpr Rgb kPeakFill{1.00, 0.33, 0.08};
constexpr Rgb kPeakEdge{0.20, 0.03, 0.00};
constexpr Rgb kPairLine{1.00, 0.80, 0.25};
constexpr double kPairAlpha = 0.6;
// Marks pixel columns that no frame covers, so that they are not taken for silence.
constexpr Rgb kNoFrame{0.82, 0.82, 0.82};

// The pattern may use up to three conversions, all for doubles; surplus arguments are ignored, and
// text beyond 159 characters is cut off.
std::string format(const char* pattern, double a, double b = 0, double c = 0) {
    char buffer[160];
    std::snprintf(buffer, sizeof buffer, pattern, a, b, c);
    return buffer;
}

// The colour range of the excerpt's cells, both grids.
DbRange excerptRange(const Constellation& model) {
    // The columns of the two grids alternate in the picture, so they share one range; a range for
    // each would show as stripes.
    std::vector<double> powers;
    for (const auto& rows : model.rows)
        for (const PowerRow& row : rows) powers.insert(powers.end(), row.begin(), row.end());
    return colourRange(powers);
}

// Every pixel shows the loudest cell it covers, so that narrow lines and
// peaks stay visible when many bins or columns fall on one pixel.
void paintSpectrogram(const Canvas& canvas, const Constellation& model, const Scale& s, int rate, DbRange range) {
    const int w = static_cast<int>(s.area.w), h = static_cast<int>(s.area.h);
    cairo_surface_t* image = cairo_image_surface_create(CAIRO_FORMAT_RGB24, w, h);
    cairo_surface_flush(image);
    unsigned char* data = cairo_image_surface_get_data(image);
    const int stride = cairo_image_surface_get_stride(image);
    // Without pixel memory the image is left out and the rest of the picture is still drawn. This
    // also returns before h is used as a vector size.
    if (!data) {
        cairo_surface_destroy(image);
        return;
    }
    // Bins of each pixel row; bin k is centred on k * rate / 2048 Hz.
    std::vector<std::pair<int, int>> bins(static_cast<size_t>(h));
    const double hzPerPixel = (s.y1 - s.y0) / h;
    for (int y = 0; y < h; ++y) {
        const double fTop = s.y1 - y * hzPerPixel, fBottom = fTop - hzPerPixel;
        // Bin k reaches from k - 0.5 to k + 0.5 in units of rate / 2048. A pixel from 10.1 to 10.3
        // gives lo 10 and hi 10; one from 10 to 13 gives 10 to 13. An upper edge at exactly 10.5
        // still gives hi 10, as bin 11 is only touched.
        int lo = static_cast<int>(std::floor(fBottom * 2048 / rate + 0.5));
        int hi = static_cast<int>(std::ceil(fTop * 2048 / rate + 0.5)) - 1;
        lo = std::clamp(lo, 0, kBinCount - 1);
        // The topmost pixel ends at rate / 2, which works out as bin 1024, so it is brought back
        // to the last bin. With hi at least lo, every pixel row has a bin to show.
        hi = std::clamp(std::max(hi, lo), 0, kBinCount - 1);
        bins[static_cast<size_t>(y)] = {lo, hi};
    }
    const double secondsPerPixel = (s.x1 - s.x0) / w;
    std::vector<double> column(static_cast<size_t>(h));
    for (int x = 0; x < w; ++x) {
        // Column c covers samples 256c + 896 .. 256c + 1152 around its frame's centre.
        const double a = (s.x0 + x * secondsPerPixel) * rate, b = a + secondsPerPixel * rate;
        // Samples 1408 to 1664 give first 2 and last 2, exactly one column. When a pixel is
        // narrower than a column, last is held at first and neighbouring pixels repeat that
        // column.
        const auto first = static_cast<int64_t>(std::floor((a - 896) / kColumnSamples));
        const auto last = std::max(first, static_cast<int64_t>(std::ceil((b - 896) / kColumnSamples)) - 1);
        // Lies below every power, so the first cell replaces it. Each pixel row has at least one
        // bin, so none of these values is left once any is set.
        std::fill(column.begin(), column.end(), -1e300);
        bool any = false;
        // Starts at 0 because a negative c would give a remainder of -1 as the grid index.
        for (int64_t c = std::max<int64_t>(first, 0); c <= last; ++c) {
            const int grid = static_cast<int>(c % 2);
            // Reverses columnOf: column 7 is frame 3 of grid 1. The index counts from the
            // excerpt's first frame, and the two grids may hold different numbers of rows.
            const int64_t index = c / 2 - model.firstFrame;
            if (index < 0 || index >= static_cast<int64_t>(model.rows[grid].size())) continue;
            const PowerRow& row = model.rows[grid][static_cast<size_t>(index)];
            any = true;
            for (int y = 0; y < h; ++y) {
                const auto [lo, hi] = bins[static_cast<size_t>(y)];
                for (int k = lo; k <= hi; ++k) column[static_cast<size_t>(y)] = std::max(column[static_cast<size_t>(y)], row[k]);
            }
        }
        for (int y = 0; y < h; ++y) {
            const Rgb c = any ? spectrogramColour((powerDb(column[static_cast<size_t>(y)]) - range.low) /
                                                  (range.high - range.low))
                              : kNoFrame;
            // An RGB24 pixel is a 32-bit word in native byte order with red in bits 16 to 23. The
            // stride is in bytes, so it is added before the cast.
            auto* pixel = reinterpret_cast<uint32_t*>(data + static_cast<ptrdiff_t>(y) * stride) + x;
            *pixel = (static_cast<uint32_t>(c.r * 255 + 0.5) << 16) | (static_cast<uint32_t>(c.g * 255 + 0.5) << 8) |
                     static_cast<uint32_t>(c.b * 255 + 0.5);
        }
    }
    // cairo must be told of pixels written behind its back before the image serves as a source.
    cairo_surface_mark_dirty(image);
    cairo_set_source_surface(canvas.cr(), image, s.area.x, s.area.y);
    cairo_paint(canvas.cr());
    cairo_surface_destroy(image);
}

void drawColourBar(const Canvas& canvas, const Rect& bar, DbRange range) {
    cairo_t* cr = canvas.cr();
    for (int y = 0; y < static_cast<int>(bar.h); ++y) {
        // The top row is the loud end, and the half takes the colour at the middle of each row.
        const Rgb c = spectrogramColour(1.0 - (y + 0.5) / bar.h);
        canvas.colour(c.r, c.g, c.b);
        cairo_rectangle(cr, bar.x, bar.y + y, bar.w, 1);
        cairo_fill(cr);
    }
    Scale s{bar, 0, 1, range.low, range.high};
    canvas.colour(0.15, 0.15, 0.15);
    cairo_set_line_width(cr, 1);
    // The frame stays in the path and is stroked together with the ticks after the loop.
    cairo_rectangle(cr, std::round(bar.x) - 0.5, std::round(bar.y) - 0.5, std::round(bar.w) + 1, std::round(bar.h) + 1);
    for (double db : niceTicks(s.y0, s.y1, 8)) {
        const double y = std::round(s.py(db)) + 0.5;
        cairo_move_to(cr, bar.x + bar.w, y);
        cairo_line_to(cr, bar.x + bar.w + 4, y);
        canvas.text(tickLabel(db, 10), bar.x + bar.w + 7, y, 12, Align::Start, Align::Centre);
    }
    cairo_stroke(cr);
    canvas.colour(0, 0, 0);
    canvas.text("power, dB re full-scale sine", bar.x + bar.w + 50, bar.y + bar.h / 2, 13, Align::Centre, Align::End,
                false, -std::acos(-1.0) / 2);
    canvas.colour(0.3, 0.3, 0.3);
    canvas.text(format("clipped at the %gth and %gth percentiles", kLowPercentile, kHighPercentile),
                bar.x + bar.w + 68, bar.y + bar.h / 2, 11, Align::Centre, Align::End, false, -std::acos(-1.0) / 2);
}

void drawLegend(const Canvas& canvas, double right, double y, size_t peaks, size_t pairs, double radius) {
    cairo_t* cr = canvas.cr();
    const std::string peakText = "spectral peak (" + std::to_string(peaks) + ")";
    const std::string pairText = "anchor-to-target pair (" + std::to_string(pairs) + ")";
    const double font = 13;
    // Only the right edge is given, so the legend is laid out from right to left by measured text
    // widths.
    double x = right - canvas.textWidth(pairText, font);
    canvas.colour(0, 0, 0);
    canvas.text(pairText, x, y, font, Align::Start, Align::Centre);
    x -= 34;
    canvas.colour(0.1, 0.1, 0.2);
    cairo_rectangle(cr, x - 2, y - 7, 30, 14);
    cairo_fill(cr);
    canvas.colour(kPairLine.r, kPairLine.g, kPairLine.b);
    cairo_set_line_width(cr, 1.5);
    cairo_move_to(cr, x + 2, y + 4);
    cairo_line_to(cr, x + 24, y - 4);
    cairo_stroke(cr);
    x -= 24 + canvas.textWidth(peakText, font);
    canvas.colour(0, 0, 0);
    canvas.text(peakText, x, y, font, Align::Start, Align::Centre);
    canvas.colour(kPeakFill.r, kPeakFill.g, kPeakFill.b);
    cairo_new_path(cr);  // the text leaves a current point that the arc would join
    cairo_arc(cr, x - 10, y, radius + 1, 0, 2 * std::acos(-1.0));
    // Keeps the circle in the path, so that the edge stroke below follows it.
    cairo_fill_preserve(cr);
    canvas.colour(kPeakEdge.r, kPeakEdge.g, kPeakEdge.b);
    cairo_set_line_width(cr, 0.8);
    cairo_stroke(cr);
}

}  // namespace

void drawConstellation(const Canvas& canvas, const Constellation& model, const ConstellationView& view) {
    cairo_t* cr = canvas.cr();
    const double rate = view.rate;
    // Margins are 78 left, 64 top, 118 right and 58 bottom. The right one holds a gap of 16, the
    // bar of 16 and captions starting up to 68 beyond it, which leaves 18 for the height of the
    // outer one's letters.
    const Rect area{78, 64, canvas.width() - 78.0 - 118, canvas.height() - 64.0 - 58};
    const Scale s{area, view.fromSeconds, view.toSeconds, 0, rate / 2};
    const DbRange range = excerptRange(model);
    paintSpectrogram(canvas, model, s, view.rate, range);

    // Marker size from the spacing of the columns: small where they are dense.
    const double pxPerColumn = area.w / ((view.toSeconds - view.fromSeconds) * rate / kColumnSamples);
    // For example, 1000 pixels for 10 s at 11025 Hz hold about 431 columns, 2.3 pixels each, which
    // gives a radius of about 2.1.
    const double radius = std::clamp(pxPerColumn * 0.9, 1.5, 3.2);
    // The centre sample 256c + 1024 is the middle of the span paintSpectrogram gives column c, so
    // a marker sits in the middle of its cell.
    const auto x = [&](const Peak& p) { return s.px(columnCentreSample(columnOf(p.frame, p.grid)) / rate); };
    const auto y = [&](const Peak& p) { return s.py(p.fftBin * rate / 2048); };

    cairo_save(cr);
    // A pair may have one end outside the excerpt; the clip cuts its line at the edge of the plot.
    cairo_rectangle(cr, area.x, area.y, area.w, area.h);
    cairo_clip(cr);
    // The bins below the lowest peak bin take part only as neighbours.
    const double floorY = s.py(2.0 * kLowestPeakBin * rate / 2048);
    canvas.colour(1, 1, 1, 0.55);
    cairo_set_line_width(cr, 1);
    const double dash[] = {4, 4};
    cairo_set_dash(cr, dash, 2, 0);
    cairo_move_to(cr, area.x, floorY);
    cairo_line_to(cr, area.x + area.w, floorY);
    cairo_stroke(cr);
    // Back to solid lines, or the pairs and marker edges would be dashed too.
    cairo_set_dash(cr, nullptr, 0, 0);

    canvas.colour(kPairLine.r, kPairLine.g, kPairLine.b, kPairAlpha);
    cairo_set_line_width(cr, 0.9);
    cairo_set_antialias(cr, CAIRO_ANTIALIAS_NONE);
    for (const Pair& p : model.pairs) {
        cairo_move_to(cr, x(p.anchor), y(p.anchor));
        cairo_line_to(cr, x(p.target), y(p.target));
    }
    // Stroking all pairs as one path applies the alpha once, so crossing lines do not build up to
    // a stronger colour.
    cairo_stroke(cr);
    cairo_set_antialias(cr, CAIRO_ANTIALIAS_DEFAULT);
    for (const Peak& p : model.peaks) {
        // Without a new sub-path, a line would join each circle to the one before.
        cairo_new_sub_path(cr);
        cairo_arc(cr, x(p), y(p), radius, 0, 2 * std::acos(-1.0));
    }
    canvas.colour(kPeakFill.r, kPeakFill.g, kPeakFill.b);
    // All discs are filled before any edge is drawn, so the outlines of overlapping peaks stay
    // visible.
    cairo_fill_preserve(cr);
    canvas.colour(kPeakEdge.r, kPeakEdge.g, kPeakEdge.b);
    cairo_set_line_width(cr, 0.7);
    cairo_stroke(cr);
    const std::string floorText = format("no peaks below %.0f Hz", 2.0 * kLowestPeakBin * rate / 2048);
    canvas.colour(0, 0, 0, 0.55);
    cairo_rectangle(cr, area.x + 3, floorY - 17, canvas.textWidth(floorText, 11) + 8, 14);
    cairo_fill(cr);
    canvas.colour(1, 1, 1);
    canvas.text(floorText, area.x + 7, floorY - 6, 11);
    if (model.rows[0].empty() && model.rows[1].empty()) {
        canvas.colour(0.2, 0.2, 0.2);
        canvas.text("no frame of 2048 samples is centred in this excerpt", area.x + area.w / 2, area.y + area.h / 2, 14,
                    Align::Centre, Align::Centre);
    }
    // Lifts the clip; tick labels, colour bar and titles lie outside the plot area and would be
    // cut away otherwise.
    cairo_restore(cr);

    drawAxes(canvas, s, {.xTitle = "time (s)", .yTitle = "frequency (Hz)", .maxXTicks = 12, .maxYTicks = 8});
    drawColourBar(canvas, {area.x + area.w + 16, area.y, 16, area.h}, range);

    canvas.colour(0, 0, 0);
    canvas.text(view.title, area.x, 24, 16, Align::Start, Align::Centre, true);
    canvas.colour(0.3, 0.3, 0.3);
    canvas.text(format("%.2f to %.2f s at %.0f Hz", view.fromSeconds, view.toSeconds, rate) +
                    "; frames of 2048 samples every 256 (two grids of hop 512), both bin channels",
                area.x, 46, 12, Align::Start, Align::Centre);
    drawLegend(canvas, area.x + area.w, 24, model.peaks.size(), model.pairs.size(), radius);
}

}  // namespace sonmark::plot
