/*
 * Joins path and reason into the exception's message and keeps both.
 */
#include "audio_source.h"

namespace sonmark::audio {

// The base is initialised first, so the message is built before the moves.
AudioSourceError::AudioSourceError(std::string path, std::string reason)
    : std::runtime_error(path + ": " + reason), path_(std::move(path)), reason_(std::move(reason)) {}

}  // namespace sonmark::audio
