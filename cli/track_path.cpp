/*
 * Names tracks by content hash or by path, with real paths from both functions taking the same
 * route through resolvedTrackPath so that they compare equal.
 */
#include "track_path.h"

#include <cstdio>
#include <filesystem>
#include <system_error>

namespace sonmark::cli {

namespace {
constexpr const char* kStdinPrefix = "stdin:";
}

std::string storedTrackPath(const std::string& input, uint64_t contentHash) {
    if (input == "-") {
        char hex[17];
        std::snprintf(hex, sizeof hex, "%016llx", static_cast<unsigned long long>(contentHash));
        return kStdinPrefix + std::string(hex);
    }
    return resolvedTrackPath(input);
}

std::string resolvedTrackPath(const std::string& typed) {
    if (typed.rfind(kStdinPrefix, 0) == 0) return typed;
    std::error_code ec;
    const auto absolute = std::filesystem::absolute(typed, ec);
    // Works on the text alone: /music/a/../b.mp3 becomes /music/b.mp3, without following symbolic
    // links.
    return ec ? typed : absolute.lexically_normal().string();
}

}  // namespace sonmark::cli
