// Runs a program as a child process and reports what it used.
#pragma once

#include <string>
#include <vector>

namespace sonmark::bench {

struct ChildResult {
    int exitStatus = -1;
    double cpuSeconds = 0.0;   // user + system
    long peakRssKb = 0;        // maximum resident set size
    std::string output;        // what it wrote to stdout (unless discarded)
};

// Runs argv[0] (searched in PATH) with argv; stdout is captured, or sent to
// /dev/null when discardOutput is set; stderr goes to /dev/null when
// quiet is set.
ChildResult runChild(const std::vector<std::string>& argv, bool discardOutput = false, bool quiet = false);

}  // namespace sonmark::bench
