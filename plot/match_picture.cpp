/*
 * Draws a clip's match against its best track as text lines, two histograms and two landmark
 * panels. Votes are reduced to offsets, track frame minus clip frame, and one tolerance test
 * against the winning offset decides what is drawn orange in each plot. drawMatch writes the
 * heading and verdict, then counts the votes per offset once and hands the same map to the wide
 * and the close-up histogram. It also sorts the clip's and the track's records into aligned and
 * other ones for the panels, whose time axes have equal length, so that aligned pairs stand at the
 * same place in both.
 */
#include "match_picture.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <map>
#include <set>

#include "hash_geometry.h"

namespace sonmark::plot {
namespace {

constexpr double kAligned[] = {0.90, 0.25, 0.05};
constexpr double kOther[] = {0.62, 0.62, 0.66};
constexpr int kZoomFrames = 15;  // offsets shown either side of the winner
// Least height of a vote axis, in votes: the ticks then stay whole numbers.
constexpr int kLeastVoteAxis = 4;

// All values travel as doubles, so patterns may hold only floating-point conversions: counts go
// through %.0f. A pattern with fewer than three conversions ignores the rest, and text beyond 255
// characters is cut.
std::string format(const char* pattern, double a, double b = 0, double c = 0) {
    char buffer[256];
    std::snprintf(buffer, sizeof buffer, pattern, a, b, c);
    return buffer;
}

// Widened to 64 bits before subtracting, so that a clip starting ahead of its track keeps a
// negative offset: track frame 10 and query frame 25 give -15.
int64_t offsetOf(const index::TrackVote& v) { return int64_t{v.trackFrame} - int64_t{v.queryFrame}; }

// Inclusive on both sides. The histograms, the record count in the heading and both landmark
// panels share this test, so their colours agree.
bool aligned(int64_t offset, int64_t winner) { return std::llabs(offset - winner) <= index::kOffsetTolerance; }

void panelTitle(const Canvas& canvas, const Rect& area, const std::string& title) {
    canvas.colour(0, 0, 0);
    canvas.text(title, area.x, area.y - 9, 13, Align::Start, Align::End, true);
}

// counts must not be empty, as its first and last keys set the axis; drawMatch returns before this
// call when there are no votes.
void drawFullHistogram(const Canvas& canvas, const Rect& area, const MatchView& view,
                       const std::map<int64_t, int>& counts) {
    cairo_t* cr = canvas.cr();
    const double secondsPerFrame = 512.0 / view.rate;
    const int64_t lo = counts.begin()->first, hi = counts.rbegin()->first;
    int top = kLeastVoteAxis;
    for (const auto& [offset, n] : counts) top = std::max(top, n);
    // Two percent of the spread on either side, but at least 3 frames: offsets 0 to 1000 get 20,
    // offsets 0 to 100 get 3. With a single offset the axis still has a length of 6 frames instead
    // of zero.
    const double pad = std::max<double>(3, 0.02 * static_cast<double>(hi - lo));
    const Scale s{area, (static_cast<double>(lo) - pad) * secondsPerFrame, (static_cast<double>(hi) + pad) * secondsPerFrame, 0,
                  top * 1.12};
    // One bar per offset; where offsets are denser than pixels, a pixel
    // shows the tallest of its bars.
    const int w = static_cast<int>(area.w);
    std::vector<int> tallest(static_cast<size_t>(w), 0);
    std::vector<bool> winning(static_cast<size_t>(w), false);
    for (const auto& [offset, n] : counts) {
        // w is area.w cut to a whole number, so the clamp keeps a position in the last partial
        // pixel, or a rounding slip at an edge, inside the two vectors.
        const int x = std::clamp(static_cast<int>(s.px(static_cast<double>(offset) * secondsPerFrame) - area.x), 0, w - 1);
        tallest[static_cast<size_t>(x)] = std::max(tallest[static_cast<size_t>(x)], n);
        // One aligned offset is enough to colour the whole pixel, even where the tallest bar there
        // belongs to another offset, so the winner stays visible in a dense histogram.
        if (aligned(offset, view.offsetFrames)) winning[static_cast<size_t>(x)] = true;
    }
    cairo_set_line_width(cr, 1.5);
    for (int x = 0; x < w; ++x) {
        if (!tallest[static_cast<size_t>(x)]) continue;
        const double* c = winning[static_cast<size_t>(x)] ? kAligned : kOther;
        canvas.colour(c[0] * 0.8, c[1] * 0.8, c[2] * 0.8);
        cairo_move_to(cr, area.x + x + 0.5, s.py(0));
        cairo_line_to(cr, area.x + x + 0.5, s.py(tallest[static_cast<size_t>(x)]));
        cairo_stroke(cr);
    }
    drawAxes(canvas, s, {.xTitle = "offset: track time at the clip's start (s)", .yTitle = "votes", .maxXTicks = 8,
                         .maxYTicks = 5, .grid = true});
    const double wx = s.px(static_cast<double>(view.offsetFrames) * secondsPerFrame);
    canvas.colour(kAligned[0], kAligned[1], kAligned[2]);
    const bool matched = view.score >= view.threshold;
    const std::string label = format(matched ? "winning offset %.2f s" : "best offset %.2f s (below the threshold)",
                                     static_cast<double>(view.offsetFrames) * secondsPerFrame);
    // Starts 8 to the right of the winning offset, but moves left when the text would otherwise
    // run past the area's right edge.
    canvas.text(label, std::min(wx + 8, area.x + area.w - canvas.textWidth(label, 12, true) - 6), area.y + 14, 12,
                Align::Start, Align::Centre, true);
    panelTitle(canvas, area, "Votes per offset for the best track (one bar per frame of 512 samples)");
}

void drawZoomHistogram(const Canvas& canvas, const Rect& area, const MatchView& view,
                       const std::map<int64_t, int>& counts) {
    cairo_t* cr = canvas.cr();
    const int64_t o = view.offsetFrames;
    // Looks only at the offsets shown, so the close-up has its own vote scale, independent of a
    // taller bar elsewhere.
    int top = kLeastVoteAxis;
    for (int64_t k = o - kZoomFrames; k <= o + kZoomFrames; ++k)
        if (auto it = counts.find(k); it != counts.end()) top = std::max(top, it->second);
    const Scale s{area, -kZoomFrames - 0.7, kZoomFrames + 0.7, 0, top * 1.12};
    // 2 * 15 + 1.4 is the axis length in frames, from -15.7 to 15.7, so a bar takes three quarters
    // of a frame's width: in an area 360 wide, 360 / 31.4 * 0.75 is about 8.6.
    const double barWidth = std::max(1.0, area.w / (2 * kZoomFrames + 1.4) * 0.75);
    for (int64_t k = o - kZoomFrames; k <= o + kZoomFrames; ++k) {
        const auto it = counts.find(k);
        if (it == counts.end()) continue;
        const double* c = aligned(k, o) ? kAligned : kOther;
        canvas.colour(c[0], c[1], c[2]);
        const double x = s.px(static_cast<double>(k - o));
        cairo_rectangle(cr, x - barWidth / 2, s.py(it->second), barWidth, s.py(0) - s.py(it->second));
        cairo_fill(cr);
    }
    drawAxes(canvas, s,
             {.xTitle = "offset - winning offset (frames)", .yTitle = "votes", .maxXTicks = 7, .maxYTicks = 5,
              .grid = true});
    panelTitle(canvas, area, format("Close-up, score window \u00B1%.0f frame", index::kOffsetTolerance));
}

// A record as its peak pair: the hash gives the channel bins and the frame
// distance. It names neither bin channel nor frame grid, so a bin is drawn
// between its two FFT bins (2i, 2i + 1) and a frame midway between the
// centres of the two grids' frames.
void drawLandmark(const Canvas& canvas, const Scale& s, double framesToSeconds, int rate, uint32_t frame,
                  uint32_t hash, double originSeconds) {
    // For example, hash 821765 is 100 * 8192 + 80 * 32 + 5: anchor bin 100, target bin 100 + 80 -
    // 75 = 105, 5 frames later.
    const PairGeometry g = decodeHash(hash);
    // framesToSeconds / 512 is the length of one sample. 1024 is the centre of a 2048-sample
    // window and 128 half the shift between the grids: at 8000 Hz, frame 10 lies at (5120 + 1152)
    // / 8000 = 0.784 s, before the origin is taken off.
    const auto t = [&](double f) { return (f * 512 + 1024 + 128) * framesToSeconds / 512 - originSeconds; };
    // Channel bin 100 stands for FFT bins 200 and 201, so at 8000 Hz it is drawn at 200.5 * 8000 /
    // 2048, about 783 Hz.
    const auto hz = [&](int bin) { return (2 * bin + 0.5) * rate / 2048; };
    cairo_t* cr = canvas.cr();
    cairo_move_to(cr, s.px(t(frame)), s.py(hz(g.anchorBin)));
    cairo_line_to(cr, s.px(t(frame + g.frameDelta)), s.py(hz(g.targetBin)));
    cairo_stroke(cr);
    // The dot marks the anchor end of the line. The stroke above has emptied the path, so no line
    // joins the target to the circle.
    cairo_arc(cr, s.px(t(frame)), s.py(hz(g.anchorBin)), 1.8, 0, 2 * std::acos(-1.0));
    cairo_fill(cr);
}

struct LandmarkPanel {
    std::string title;
    double originSeconds = 0;  // track time of the clip's start (0 for the clip)
    std::vector<std::pair<uint32_t, uint32_t>> other, hit;  // (frame, hash)
};

void drawLandmarks(const Canvas& canvas, const Rect& area, const MatchView& view, const LandmarkPanel& panel,
                   const std::string& xTitle) {
    cairo_t* cr = canvas.cr();
    const double secondsPerFrame = 512.0 / view.rate;
    // Both panels use 0 to clipSeconds, with track times shifted by the panel's origin, which is
    // what makes aligned records line up vertically.
    const Scale s{area, 0, view.clipSeconds, 0, view.rate / 2.0};
    // Track records voting for other offsets can lie far outside the clip's span; the clip region
    // keeps their lines off the rest of the picture. It has to be lifted before the axes and
    // title, which are drawn outside the area.
    cairo_save(cr);
    cairo_rectangle(cr, area.x, area.y, area.w, area.h);
    cairo_clip(cr);
    cairo_set_line_width(cr, 0.8);
    canvas.colour(kOther[0], kOther[1], kOther[2], 0.7);
    for (const auto& [frame, hash] : panel.other)
        drawLandmark(canvas, s, secondsPerFrame, view.rate, frame, hash, panel.originSeconds);
    cairo_set_line_width(cr, 1.3);
    // Aligned records come second so that they lie on top of the grey ones.
    canvas.colour(kAligned[0], kAligned[1], kAligned[2]);
    for (const auto& [frame, hash] : panel.hit)
        drawLandmark(canvas, s, secondsPerFrame, view.rate, frame, hash, panel.originSeconds);
    cairo_restore(cr);
    AxesStyle style{.xTitle = xTitle, .yTitle = "frequency (Hz)", .maxXTicks = 10, .maxYTicks = 4};
    const double origin = panel.originSeconds;
    // Positions stay relative to the clip's start and only the labels add the origin back: with an
    // origin of 42.5 s, the tick at 2 reads as 44.5.
    style.xLabel = [origin](double v, double step) { return tickLabel(v + origin, step); };
    drawAxes(canvas, s, style);
    panelTitle(canvas, area, panel.title);
}

}  // namespace

void drawMatch(const Canvas& canvas, const MatchView& view) {
    const double W = canvas.width(), H = canvas.height();
    const double secondsPerFrame = 512.0 / view.rate;
    const double left = 78, right = 24, top = 106, gap = 70, bottom = 50;
    // What margins and gaps leave is split into 34% for the histograms and two equal landmark
    // rows: a height of 1000 leaves 704, so about 239 and twice 232.
    const double histH = (H - top - bottom - 2 * gap) * 0.34;
    const double lmH = (H - top - bottom - 2 * gap - histH) / 2;

    canvas.colour(0, 0, 0);
    const std::string heading =
        view.trackName.empty() ? view.clipName + ": no record of the clip is in the index"
                               : view.clipName + " against " + view.trackName;
    canvas.text(heading, left, 24, 16, Align::Start, Align::Centre, true);

    // A set, because one clip record can vote several times within the tolerance and must count
    // once in the summary. Its (frame, hash) keys also pick the orange records of the clip's panel
    // below.
    std::set<std::pair<uint32_t, uint32_t>> alignedRecords;
    for (const auto& v : view.votes)
        if (aligned(offsetOf(v), view.offsetFrames)) alignedRecords.insert({v.queryFrame, v.hash});
    canvas.colour(0.3, 0.3, 0.3);
    // Without a track name it is no match whatever the score, even if score and threshold are both
    // 0.
    const bool matched = !view.trackName.empty() && view.score >= view.threshold;
    const std::string verdict = view.trackName.empty() ? "no match"
                                : matched                  ? "match"
                                                           : "no match (the best track scores below the threshold)";
    canvas.text(verdict + format(": score %.0f, threshold %.0f", view.score, view.threshold), left, 48, 12, Align::Start,
                Align::Centre);
    canvas.text(format("%.0f of the clip's %.0f records vote for the ", static_cast<double>(alignedRecords.size()),
                       static_cast<double>(view.clipLandmarks.size())) +
                    format(matched ? "winning offset, %.2f s; " : "best offset, %.2f s; ",
                           static_cast<double>(view.offsetFrames) * secondsPerFrame) +
                    format("analysis rate %.0f Hz, a frame is 512 samples = %.1f ms", view.rate, secondsPerFrame * 1000),
                left, 66, 12, Align::Start, Align::Centre);

    // The heading and the summary are already drawn, so a clip without votes still gets a picture
    // that says so.
    if (view.votes.empty()) return;
    std::map<int64_t, int> counts;
    for (const auto& v : view.votes) ++counts[offsetOf(v)];

    const double zoomW = std::min(360.0, (W - left - right) * 0.32);
    const Rect full{left, top, W - left - right - zoomW - 90, histH};
    const Rect zoom{full.x + full.w + 90, top, zoomW, histH};
    drawFullHistogram(canvas, full, view, counts);
    drawZoomHistogram(canvas, zoom, view, counts);

    const double originSeconds = static_cast<double>(view.offsetFrames) * secondsPerFrame;
    LandmarkPanel clip{"The clip's records as anchor-to-target pairs (orange: aligned in the track)", 0, {}, {}};
    for (const auto& l : view.clipLandmarks)
        (alignedRecords.count({l.frame, l.hash}) ? clip.hit : clip.other).push_back({l.frame, l.hash});
    LandmarkPanel track{"The track's records with the clip's hashes (orange: at the winning offset; grey: elsewhere)",
                        originSeconds, {}, {}};
    std::set<std::pair<uint32_t, uint32_t>> seen;
    for (const auto& v : view.votes) {
        if (!seen.insert({v.trackFrame, v.hash}).second) continue;
        (aligned(offsetOf(v), view.offsetFrames) ? track.hit : track.other).push_back({v.trackFrame, v.hash});
    }
    const Rect clipArea{left, top + histH + gap, W - left - right, lmH};
    const Rect trackArea{left, clipArea.y + lmH + gap, W - left - right, lmH};
    drawLandmarks(canvas, clipArea, view, clip, "clip time (s)");
    drawLandmarks(canvas, trackArea, view, track, "track time (s)");
}

}  // namespace sonmark::plot
