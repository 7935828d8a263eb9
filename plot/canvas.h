// Drawing helpers over cairo: a white page, text, axes with ticks, and PNG
// output. Coordinates are pixels from the top left.
#pragma once

#include <cairo.h>

#include <functional>
#include <ostream>
#include <string>
#include <vector>

namespace sonmark::plot {

struct Rect {
    double x = 0, y = 0, w = 0, h = 0;
};

// Maps data coordinates to pixels inside a rectangle (y grows upwards).
struct Scale {
    Rect area;
    double x0 = 0, x1 = 1, y0 = 0, y1 = 1;
    double px(double x) const { return area.x + (x - x0) / (x1 - x0) * area.w; }
    double py(double y) const { return area.y + area.h - (y - y0) / (y1 - y0) * area.h; }
};

enum class Align { Start, Centre, End };

class Canvas {
public:
    Canvas(int width, int height);  // throws std::runtime_error when cairo cannot make it
    ~Canvas();
    Canvas(const Canvas&) = delete;
    Canvas& operator=(const Canvas&) = delete;

    cairo_t* cr() const { return cr_; }
    cairo_surface_t* surface() const { return surface_; }
    int width() const { return width_; }
    int height() const { return height_; }

    void colour(double r, double g, double b, double a = 1.0) const;
    // Text anchored at (x, y): h and v say which side of it lies there;
    // angle in radians, counter-clockwise.
    void text(const std::string& s, double x, double y, double size, Align h = Align::Start,
              Align v = Align::End, bool bold = false, double angle = 0) const;
    double textWidth(const std::string& s, double size, bool bold = false) const;

    // Throws std::runtime_error naming the reason.
    void writePng(std::ostream& out) const;

private:
    int width_, height_;
    cairo_surface_t* surface_;
    cairo_t* cr_;
};

// Round tick values covering lo..hi, at most about maxTicks of them.
std::vector<double> niceTicks(double lo, double hi, int maxTicks);

// A number as a tick label: no more decimals than the step needs.
std::string tickLabel(double value, double step);

// Frame, ticks, tick labels and axis titles around scale.area.
struct AxesStyle {
    std::string xTitle, yTitle;
    int maxXTicks = 10, maxYTicks = 8;
    std::function<std::string(double, double)> xLabel = tickLabel;  // (value, step)
    std::function<std::string(double, double)> yLabel = tickLabel;
    bool grid = false;
};
void drawAxes(const Canvas& canvas, const Scale& scale, const AxesStyle& style);

}  // namespace sonmark::plot
