// Feeding a stream to a handle in planned blocks, for the robustness tests.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include "host_probe.h"

namespace sonmark_probe {

struct HandleDeleter {
    void operator()(Sonmarker* h) const { DestroySonmarker(h); }
};
using Handle = std::unique_ptr<Sonmarker, HandleDeleter>;

inline Handle makeHandle() { return Handle(CreateSonmarker()); }

// Feeds `stream` in blocks of the given sizes, repeating the last size until
// the stream ends, every call with room for all its records.
std::vector<CallOutcome> feedInBlocks(Sonmarker* handle, std::span<const int16_t> stream,
                                      std::span<const int32_t> blockSizes);

// The records of each call, for comparing two sessions call by call.
std::vector<std::vector<Record>> recordsPerCall(const std::vector<CallOutcome>& calls);

// The first problem any call reported, or "".
std::string firstProblem(const std::vector<CallOutcome>& calls);

}  // namespace sonmark_probe
