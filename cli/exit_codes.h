// The tool's exit statuses.
#pragma once

namespace sonmark::cli {

inline constexpr int kExitOk = 0;           // every input was processed
inline constexpr int kExitSomeFailed = 1;   // some inputs failed, or output could not be written
inline constexpr int kExitUsage = 2;        // bad command line
inline constexpr int kExitNoMatch = 3;      // identify: some clip matched no indexed track

}  // namespace sonmark::cli
