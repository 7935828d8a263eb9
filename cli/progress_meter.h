// A one-line progress display on standard error: files done, audio time,
// speed. Shown only when enabled (standard error is a terminal) and only for
// work that lasts long enough to need it.
#pragma once

#include <chrono>
#include <cstddef>
#include <ostream>

namespace sonmark::cli {

class ProgressMeter {
public:
    ProgressMeter(std::ostream& err, bool enabled, size_t fileCount);
    ~ProgressMeter();  // clears the line
    ProgressMeter(const ProgressMeter&) = delete;
    ProgressMeter& operator=(const ProgressMeter&) = delete;

    // audioSeconds counts all files so far, the current one included.
    void update(size_t filesDone, double audioSeconds);
    // Wipes the line before a message is printed on standard error.
    void clear();

private:
    using Clock = std::chrono::steady_clock;
    std::ostream& err_;
    bool enabled_;
    size_t fileCount_;
    Clock::time_point start_;
    Clock::time_point nextDraw_;
    bool shown_ = false;
};

}  // namespace sonmark::cli
