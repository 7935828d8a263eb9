// Decodes one audio file at the analysis rate and collects everything the
// index needs from it: its records with full frame numbers, a hash of the
// decoded samples, its length and its tags.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "audio_source.h"
#include "index/landmark.h"
#include "index/landmark_collector.h"

namespace sonmark::audio {

struct AudioLandmarks {
    std::vector<index::Landmark> landmarks;
    uint64_t samples = 0;
    uint64_t contentHash = 0;
    std::string title;
    std::string artist;
};

// Throws AudioSourceError when the file cannot be opened or fails part-way:
// a track is indexed whole or not at all. The collector (one library handle)
// is reused across files; onProgress gets the samples decoded so far.
AudioLandmarks readAudioLandmarks(const std::string& path, const AudioSourceOptions& options,
                                  index::LandmarkCollector& collector,
                                  const std::function<void(uint64_t)>& onProgress = {});

// The same from a source already open, read to its end.
AudioLandmarks readAudioLandmarks(AudioSource& source, index::LandmarkCollector& collector,
                                  const std::function<void(uint64_t)>& onProgress = {});

}  // namespace sonmark::audio
