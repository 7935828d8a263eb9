/*
 * Names tracks without opening the input: the two-argument form handles "-" itself and passes
 * everything else to the other.
 */
#include "index/track_path.h"

#include <cstdio>
#include <filesystem>

namespace sonmark::index {
namespace {
constexpr const char *kStdinPrefix = "stdin:";
}

std::string storedTrackPath(const std::string &input, uint64_t contentHash)
{
    if (input == "-") {
        // 16 zero-padded hex digits and the terminating null.
        char hex[17];
        std::snprintf(hex, sizeof hex, "%016llx", static_cast<unsigned long long>(contentHash));
        return kStdinPrefix + std::string(hex);
    }
    return storedTrackPath(input);
}

std::string storedTrackPath(const std::string &input)
{
    if (input == "-" || input.rfind(kStdinPrefix, 0) == 0)
        return input;
    std::error_code ec;
    const auto absolute = std::filesystem::absolute(input, ec);
    // Normalising is lexical: "a/../b" becomes "b" even if "a" is a symlink or missing.
    return ec ? input : absolute.lexically_normal().string();
}

} // namespace sonmark::index
