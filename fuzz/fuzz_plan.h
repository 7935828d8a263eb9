// Turns fuzzer input bytes into a host's session with one handle: a sample
// stream, how it is cut into calls, the capacity of each call, InitSonmarker
// calls and calls that break the rules on purpose.
//
// Layout of the input (missing bytes read as 0):
//   byte 0      signal recipe (low 3 bits) and its parameter (high 5 bits)
//   bytes 1-2   stream length, little-endian, modulo kMaxStreamSamples + 1
//   byte 3      number of steps
//   then        the steps, one opcode byte each plus its operand bytes
//   the rest    sample material that the recipe turns into the stream
#pragma once

#include <cstdint>
#include <span>
#include <vector>

namespace sonmark_probe {

// Keeps one execution cheap while reaching well past the 16896 samples that
// the first records need.
inline constexpr int32_t kMaxStreamSamples = 24000;

enum class StepKind {
    Feed,              // the next `count` samples of the stream
    Init,              // InitSonmarker: the rest of the stream is a new stream
    NullSamples,       // samples == NULL with a positive count
    NegativeCount,     // a negative sampleCount
    NullOutput,        // output == NULL with a positive capacity
    NullOutputBytes,   // outputBytes == NULL
    NullHandle,        // handle == NULL
};

enum class CapacityKind {
    Full,   // enough for every record the block can complete
    Exact,  // `capacityValue` bytes: small, zero or negative, often too small
};

struct FuzzStep {
    StepKind kind = StepKind::Feed;
    int32_t count = 0;  // Feed: samples wanted (cut to what is left); bad calls: the count passed
    CapacityKind capacityKind = CapacityKind::Full;
    int32_t capacityValue = 0;
};

struct FuzzPlan {
    std::vector<int16_t> stream;
    std::vector<FuzzStep> steps;  // the rest of the stream is fed after these with Full capacity
};

FuzzPlan decodePlan(std::span<const uint8_t> input);

// The capacity of a Feed step of `count` samples.
int32_t capacityFor(const FuzzStep& step, int32_t count);

}  // namespace sonmark_probe
