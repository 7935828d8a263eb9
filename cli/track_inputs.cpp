/*
 * Builds flat path lists: expandTrackInputs walks directories and filters what it finds through
 * hasAudioExtension, while readTrackList only splits text and checks no path.
 */
#include "track_inputs.h"

#include <algorithm>
#include <array>
#include <cctype>
#include <filesystem>
#include <stdexcept>
#include <string_view>

namespace sonmark::cli {

bool hasAudioExtension(const std::string& path) {
    static constexpr std::array<std::string_view, 27> kExtensions = {
        "aac", "ac3", "aif", "aifc", "aiff", "alac", "amr", "ape", "au",  "caf", "dts", "flac", "m4a", "m4b",
        "mka", "mp2", "mp3", "mp4",  "mpc",  "oga",  "ogg", "opus", "spx", "tta", "wav", "wma",  "wv"};
    const std::string ext = std::filesystem::path(path).extension().string();
    // The extension is empty for "song" and "." for "song.", which leaves nothing to compare.
    if (ext.size() < 2) return false;
    std::string lower;
    for (char c : ext.substr(1)) lower.push_back(static_cast<char>(std::tolower(static_cast<unsigned char>(c))));
    return std::find(kExtensions.begin(), kExtensions.end(), lower) != kExtensions.end();
}

std::vector<std::string> expandTrackInputs(const std::vector<std::string>& inputs) {
    namespace fs = std::filesystem;
    std::vector<std::string> out;
    for (const std::string& input : inputs) {
        std::error_code ec;
        // With ec given, a path that is missing or cannot be examined counts as no directory and
        // passes through unchanged.
        if (input == "-" || !fs::is_directory(input, ec)) {
            out.push_back(input);
            continue;
        }
        std::vector<std::string> found;
        // A failed increment also yields the end iterator, so only ec, tested after the loop,
        // tells an error from a finished walk.
        for (auto it = fs::recursive_directory_iterator(input, fs::directory_options::skip_permission_denied, ec);
             !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
            std::error_code typeError;
            if (it->is_regular_file(typeError) && hasAudioExtension(it->path().string()))
                found.push_back(it->path().string());
        }
        if (ec) throw std::runtime_error(input + ": cannot read the directory: " + ec.message());
        // Iteration order is unspecified. Sorting each directory by itself keeps the order of the
        // inputs; a file reached through two inputs appears twice.
        std::sort(found.begin(), found.end());
        out.insert(out.end(), found.begin(), found.end());
    }
    return out;
}

std::vector<std::string> readTrackList(std::istream& in) {
    std::vector<std::string> out;
    for (std::string line; std::getline(in, line);) {
        // A line of only a carriage return becomes empty here, so the next test skips it.
        if (!line.empty() && line.back() == '\r') line.pop_back();
        if (!line.empty()) out.push_back(line);
    }
    return out;
}

}  // namespace sonmark::cli
