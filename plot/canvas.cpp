/*
 * Draws on one cairo image surface through one context and streams the finished page out as PNG.
 * The constructor paints the page white, and each later call lays its marks over what is there.
 * Colour, line width and path live in the shared context and carry over from call to call, so text
 * comes out in whatever colour was set last. drawAxes gets its positions from niceTicks and hands
 * the spacing of the first two to the label functions, which choose the decimals from it.
 */
#include "canvas.h"

#include <cmath>
#include <numbers>
#include <cstdio>
#include <stdexcept>

namespace sonmark::plot {

namespace {

void selectFont(cairo_t* cr, double size, bool bold) {
    cairo_select_font_face(cr, "DejaVu Sans", CAIRO_FONT_SLANT_NORMAL,
                           bold ? CAIRO_FONT_WEIGHT_BOLD : CAIRO_FONT_WEIGHT_NORMAL);
    cairo_set_font_size(cr, size);
}

}  // namespace

Canvas::Canvas(int width, int height)
    : width_(width), height_(height), surface_(cairo_image_surface_create(CAIRO_FORMAT_RGB24, width, height)),
      cr_(cairo_create(surface_)) {
    // cairo's create calls return an object in an error state rather than null, and a context made
    // on a failed surface takes over its error, so this one check covers both.
    if (cairo_status(cr_) != CAIRO_STATUS_SUCCESS) {
        const std::string reason = cairo_status_to_string(cairo_status(cr_));
        // The destructor does not run when a constructor throws, so both objects are released
        // here.
        cairo_destroy(cr_);
        cairo_surface_destroy(surface_);
        throw std::runtime_error("cannot make a picture of " + std::to_string(width) + "x" +
                                 std::to_string(height) + " pixels: " + reason);
    }
    cairo_set_source_rgb(cr_, 1, 1, 1);
    cairo_paint(cr_);
    selectFont(cr_, 10, false);
}

Canvas::~Canvas() {
    cairo_destroy(cr_);
    cairo_surface_destroy(surface_);
}

void Canvas::colour(double r, double g, double b, double a) const { cairo_set_source_rgba(cr_, r, g, b, a); }

void Canvas::text(const std::string& s, double x, double y, double size, Align h, Align v, bool bold,
                  double angle) const {
    // Save and restore undo the font, shift and rotation, but not the path: segments a caller has
    // gathered survive this call.
    cairo_save(cr_);
    selectFont(cr_, size, bold);
    cairo_text_extents_t ext;
    cairo_text_extents(cr_, s.c_str(), &ext);
    cairo_font_extents_t font;
    cairo_font_extents(cr_, &font);
    cairo_translate(cr_, x, y);
    // With y growing downwards cairo turns positive angles clockwise, hence the minus sign. The
    // offsets below then run along and across the turned text.
    cairo_rotate(cr_, -angle);
    const double dx = h == Align::Start ? 0 : h == Align::Centre ? -ext.x_advance / 2 : -ext.x_advance;
    // Vertical placement by the font's ascent, so labels of one row line up.
    const double ascent = font.ascent * 0.8;
    // The baseline's distance below y: with a font ascent of 15, ascent is 12, so Start gives 12,
    // Centre 6 and End 0.
    const double dy = v == Align::Start ? ascent : v == Align::Centre ? ascent / 2 : 0;
    cairo_move_to(cr_, dx, dy);
    cairo_show_text(cr_, s.c_str());
    cairo_restore(cr_);
}

double Canvas::textWidth(const std::string& s, double size, bool bold) const {
    cairo_save(cr_);
    selectFont(cr_, size, bold);
    cairo_text_extents_t ext;
    cairo_text_extents(cr_, s.c_str(), &ext);
    cairo_restore(cr_);
    return ext.x_advance;
}

void Canvas::writePng(std::ostream& out) const {
    cairo_surface_flush(surface_);
    const auto write = [](void* closure, const unsigned char* data, unsigned int length) {
        auto& stream = *static_cast<std::ostream*>(closure);
        stream.write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(length));
        // An error status makes cairo stop writing and comes back as the result of the call below.
        return stream ? CAIRO_STATUS_SUCCESS : CAIRO_STATUS_WRITE_ERROR;
    };
    const cairo_status_t status = cairo_surface_write_to_png_stream(surface_, write, &out);
    if (status != CAIRO_STATUS_SUCCESS) throw std::runtime_error(cairo_status_to_string(status));
    // Bytes still buffered in the stream may fail only now, so its state is tested once more after
    // the flush.
    out.flush();
    if (!out) throw std::runtime_error("write error");
}

std::vector<double> niceTicks(double lo, double hi, int maxTicks) {
    std::vector<double> ticks;
    // Written as a negation so that NaN limits also give no ticks.
    if (!(hi > lo) || maxTicks < 1) return ticks;
    const double raw = (hi - lo) / maxTicks;
    const double magnitude = std::pow(10.0, std::floor(std::log10(raw)));
    double step = magnitude;
    // Takes the first round step not below raw: 0 to 10 with maxTicks 8 gives raw 1.25 and
    // magnitude 1, so 2 is chosen and the ticks are 0, 2, ... 10.
    for (const double m : {1.0, 2.0, 2.5, 5.0, 10.0}) {
        step = m * magnitude;
        if (step >= raw) break;
    }
    // Integer multiples of the step, so that no rounding drift shows.
    for (auto k = static_cast<long long>(std::ceil(lo / step - 1e-9)); k * step <= hi + step * 1e-9; ++k)
        ticks.push_back(static_cast<double>(k) * step);
    return ticks;
}

std::string tickLabel(double value, double step) {
    int decimals = 0;
    // Counts decimals until the scaled step is whole, six at most: 2.5 becomes 25 after one, 0.25
    // needs two.
    while (decimals < 6 && std::fabs(step * std::pow(10.0, decimals) - std::round(step * std::pow(10.0, decimals))) > 1e-6)
        ++decimals;
    char buffer[64];
    // A tiny negative remainder would print as "-0", so values that close to zero are replaced.
    std::snprintf(buffer, sizeof buffer, "%.*f", decimals, std::fabs(value) < step * 1e-9 ? 0.0 : value);
    return buffer;
}

void drawAxes(const Canvas& canvas, const Scale& scale, const AxesStyle& style) {
    cairo_t* cr = canvas.cr();
    const Rect& a = scale.area;
    const double lo = std::min(scale.x0, scale.x1), hi = std::max(scale.x0, scale.x1);
    const std::vector<double> xs = niceTicks(lo, hi, style.maxXTicks);
    const std::vector<double> ys = niceTicks(std::min(scale.y0, scale.y1), std::max(scale.y0, scale.y1), style.maxYTicks);
    const double xStep = xs.size() > 1 ? xs[1] - xs[0] : 1;
    const double yStep = ys.size() > 1 ? ys[1] - ys[0] : 1;
    constexpr double kTick = 5, kFont = 12;

    cairo_set_line_width(cr, 1);
    if (style.grid) {
        canvas.colour(0, 0, 0, 0.12);
        for (double y : ys) {
            // A line one pixel wide fills a single pixel row only when centred on it, hence the
            // half.
            const double py = std::round(scale.py(y)) + 0.5;
            cairo_move_to(cr, a.x, py);
            cairo_line_to(cr, a.x + a.w, py);
        }
        cairo_stroke(cr);
    }
    canvas.colour(0.15, 0.15, 0.15);
    cairo_rectangle(cr, std::round(a.x) - 0.5, std::round(a.y) - 0.5, std::round(a.w) + 1, std::round(a.h) + 1);
    cairo_stroke(cr);
    for (double x : xs) {
        const double px = std::round(scale.px(x)) + 0.5;
        cairo_move_to(cr, px, a.y + a.h);
        cairo_line_to(cr, px, a.y + a.h + kTick);
        canvas.text(style.xLabel(x, xStep), px, a.y + a.h + kTick + 3, kFont, Align::Centre, Align::Start);
    }
    for (double y : ys) {
        const double py = std::round(scale.py(y)) + 0.5;
        cairo_move_to(cr, a.x, py);
        cairo_line_to(cr, a.x - kTick, py);
        canvas.text(style.yLabel(y, yStep), a.x - kTick - 3, py, kFont, Align::End, Align::Centre);
    }
    // One stroke draws the tick marks of both axes, gathered in the path between the text calls.
    cairo_stroke(cr);
    canvas.colour(0, 0, 0);
    if (!style.xTitle.empty())
        canvas.text(style.xTitle, a.x + a.w / 2, a.y + a.h + kTick + 22, 13, Align::Centre, Align::Start);
    if (!style.yTitle.empty())
        canvas.text(style.yTitle, a.x - 62, a.y + a.h / 2, 13, Align::Centre, Align::End, false, std::numbers::pi / 2);
}

}  // namespace sonmark::plot
