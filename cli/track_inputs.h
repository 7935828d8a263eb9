// The audio files an `index add` names: files as given, directories walked
// (their audio files, by name, in every subdirectory), and lists read from
// a file or standard input.
#pragma once

#include <istream>
#include <string>
#include <vector>

namespace sonmark::cli {

// Whether a file's name ends in an extension of an audio or audio-bearing
// container format (case-insensitive); a directory walk takes only these,
// so covers, playlists and notes beside the music are left alone.
bool hasAudioExtension(const std::string& path);

// Every input in order, each directory replaced by its audio files sorted
// by path. Throws std::runtime_error naming a directory that cannot be read.
std::vector<std::string> expandTrackInputs(const std::vector<std::string>& inputs);

// The lines of a list (one path a line; empty lines are skipped, a
// carriage return before the newline is dropped).
std::vector<std::string> readTrackList(std::istream& in);

}  // namespace sonmark::cli
