// The match picture: how the votes of a query fall on the offsets of its
// best track, with the winning offset marked, and the clip's and the
// track's landmarks on one time axis, the aligned ones highlighted.
#pragma once

#include "canvas.h"
#include "picture_views.h"

namespace sonmark::plot {

void drawMatch(const Canvas& canvas, const MatchView& view);

}  // namespace sonmark::plot
