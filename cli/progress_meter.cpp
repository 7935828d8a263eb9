#include "progress_meter.h"

#include <cstdio>

namespace sonmark::cli {
namespace {

// Short work finishes before the first draw; after that the line changes a
// few times a second, which reads well and costs nothing.
constexpr auto kFirstDraw = std::chrono::milliseconds(500);
constexpr auto kRedraw = std::chrono::milliseconds(200);

}  // namespace

ProgressMeter::ProgressMeter(std::ostream& err, bool enabled, size_t fileCount)
    : err_(err), enabled_(enabled), fileCount_(fileCount), start_(Clock::now()), nextDraw_(start_ + kFirstDraw) {}

ProgressMeter::~ProgressMeter() { clear(); }

void ProgressMeter::update(size_t filesDone, double audioSeconds) {
    if (!enabled_) return;
    const auto now = Clock::now();
    if (now < nextDraw_) return;
    nextDraw_ = now + kRedraw;
    const double elapsed = std::chrono::duration<double>(now - start_).count();
    const auto total = static_cast<long long>(audioSeconds);
    char line[128];
    std::snprintf(line, sizeof line, "\r%zu/%zu files, %lld:%02lld:%02lld of audio, %.0fx real time\x1b[K",
                  filesDone, fileCount_, total / 3600, total / 60 % 60, total % 60,
                  elapsed > 0 ? audioSeconds / elapsed : 0.0);
    err_ << line << std::flush;
    shown_ = true;
}

void ProgressMeter::clear() {
    if (!shown_) return;
    err_ << "\r\x1b[K" << std::flush;
    shown_ = false;
}

}  // namespace sonmark::cli
