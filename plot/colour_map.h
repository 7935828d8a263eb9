// The spectrogram's colour scale: dark for quiet, light for loud, rising in
// lightness throughout so that a grey-scale print keeps the order.
#pragma once

namespace sonmark::plot {

struct Rgb {
    double r = 0, g = 0, b = 0;  // 0..1
};

inline constexpr int kColourSteps = 40;

// v in 0..1 (clamped), rounded to one of kColourSteps + 1 colours.
Rgb spectrogramColour(double v);

}  // namespace sonmark::plot
