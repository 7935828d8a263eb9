/*
 * Decodes raw fuzzer bytes into a stream and a list of steps, and resolves the capacity of a step
 * when it is played. One reader moves through the input front to back, so each operand consumed
 * shifts the meaning of what follows, and the bytes after the last step become the signal
 * material. Reads past the end give 0, so input of any length decodes. The signal is built last
 * because it needs that remainder.
 */
#include "fuzz_plan.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <limits>

#include "host_probe.h"
#include "test_signals.h"

namespace sonmark_probe {

namespace {

class ByteReader {
public:
    explicit ByteReader(std::span<const uint8_t> bytes) : bytes_(bytes) {}
    uint8_t next() { return at_ < bytes_.size() ? bytes_[at_++] : 0; }
    uint16_t next16() {
        const uint16_t low = next();
        // The low byte is read in its own statement, which fixes the order of the two reads: bytes
        // 0x34, 0x12 give 0x1234.
        return static_cast<uint16_t>(low | (next() << 8));
    }
    std::span<const uint8_t> rest() const { return bytes_.subspan(std::min(at_, bytes_.size())); }

private:
    std::span<const uint8_t> bytes_;
    size_t at_ = 0;
};

// Block sizes at the edges of the framing: hop, frame, second-grid offset,
// the first sample that can yield a record.
constexpr std::array<int32_t, 19> kEdgeSizes = {0,    1,    2,    255,  256,  257,  511,
                                                512,  513,  1535, 1536, 2047, 2048, 2049,
                                                4096, 8192, 16384, 16895, 16896};

std::vector<int16_t> makeStream(uint8_t recipe, size_t length, std::span<const uint8_t> material) {
    const int parameter = recipe >> 3;  // 0..31
    auto byteAt = [&](size_t k) -> uint8_t { return material.empty() ? 0 : material[k % material.size()]; };
    auto rawSample = [&](size_t k) -> int16_t {
        if (material.size() < 2) return 0;
        // Only whole pairs count: with 5 bytes there are 2 pairs, and k = 3 reads bytes 2 and 3.
        // Fewer than 2 bytes would make the next line a modulo by zero, hence the early return.
        const size_t pairs = material.size() / 2;
        const size_t p = (k % pairs) * 2;
        return static_cast<int16_t>(static_cast<uint16_t>(material[p] | (material[p + 1] << 8)));
    };

    std::vector<int16_t> stream;
    switch (recipe & 7) {
    case 0:  // the material itself, looped
        stream.resize(length);
        for (size_t k = 0; k < length; ++k) stream[k] = rawSample(k);
        break;
    case 1: {  // noise at a level of 2^0 .. 2^15
        uint32_t seed = 0;
        for (uint8_t b : material.first(std::min<size_t>(material.size(), 8))) seed = seed * 131 + b;
        stream = noise(length, seed, (1 << (parameter % 16)) - (parameter % 16 == 15 ? 1 : 0));
        break;
    }
    case 2: {  // up to four tones, periods and levels from the material
        std::vector<Tone> parts;
        for (int t = 0; t < 1 + parameter % 4; ++t) {
            // Periods run from 2.5 to 436 samples and amplitudes from 64 to 16384, so four loud
            // tones can pass 16 bits and rely on the clipping in tones().
            const double period = 2.5 + byteAt(2 * t) * 1.7;
            const double amplitude = 64.0 * (1 + byteAt(2 * t + 1));
            parts.push_back({period, amplitude});
        }
        stream = tones(length, parts);
        break;
    }
    case 3:  // full-scale square wave
        // The 2 keeps the period from being zero, as squareWave uses it as a divisor.
        stream = squareWave(length, 2 + byteAt(0));
        break;
    case 4:  // alternating extremes, then the material looped on top of its start
        stream = alternatingExtremes(length);
        for (size_t k = 0; k < std::min<size_t>(length, material.size() / 2); ++k) stream[k] = rawSample(k);
        break;
    case 5: {  // a DC offset plus quiet material
        const auto level = static_cast<int16_t>((parameter - 16) * 2048);
        stream.resize(length);
        for (size_t k = 0; k < length; ++k) {
            // The offset spans -32768 to 30720 and the material adds -8 to 7, so the lowest offset
            // needs the clamp.
            stream[k] = static_cast<int16_t>(std::clamp(level + (rawSample(k) >> 12), -32768, 32767));
        }
        break;
    }
    case 6:  // near silence: the material reduced to a few levels
        stream.resize(length);
        // The shift is 15 down to 12: 15 leaves only -1 and 0, 12 leaves -8 to 7.
        for (size_t k = 0; k < length; ++k) stream[k] = static_cast<int16_t>(rawSample(k) >> (15 - parameter % 4));
        break;
    default:  // the material amplified until it clips
        stream.resize(length);
        for (size_t k = 0; k < length; ++k) {
            stream[k] = static_cast<int16_t>(std::clamp(rawSample(k) * (1 + parameter), -32768, 32767));
        }
        break;
    }
    return stream;
}

// The low four bits choose kind and count, the high four the capacity, and operands are read in
// that order. Opcode 0xB0 followed by 100 and 3 feeds 100 samples with 18 bytes of capacity. High
// values 0 to 9 leave the capacity at Full and read no operand for it.
FuzzStep decodeStep(ByteReader& in) {
    const uint8_t opcode = in.next();
    FuzzStep step;
    switch (opcode & 15) {
    case 0: step.count = in.next(); break;
    case 1: step.count = in.next16() % 20000; break;
    case 2: step.count = kEdgeSizes[in.next() % kEdgeSizes.size()]; break;
    case 3: step.count = 512 * (in.next() % 40); break;
    case 4: step.count = 64 * in.next(); break;
    case 5: step.kind = StepKind::Init; break;
    case 6: step.kind = StepKind::NullSamples; step.count = 1 + in.next(); break;
    case 7: {
        step.kind = StepKind::NegativeCount;
        const uint8_t b = in.next();
        step.count = b == 255 ? std::numeric_limits<int32_t>::min() : -1 - b;
        break;
    }
    case 8: step.kind = StepKind::NullOutput; step.count = in.next(); break;
    case 9: step.kind = StepKind::NullHandle; step.count = in.next(); break;
    case 10: step.kind = StepKind::NullOutputBytes; step.count = in.next(); break;
    case 11: step.count = kMaxStreamSamples; break;  // everything that is left
    default: step.count = in.next() % 32; break;
    }
    switch (opcode >> 4) {
    case 10: step.capacityKind = CapacityKind::Exact; step.capacityValue = in.next(); break;
    case 11: step.capacityKind = CapacityKind::Exact; step.capacityValue = 6 * in.next(); break;
    case 12: step.capacityKind = CapacityKind::Exact; step.capacityValue = 0; break;
    case 13: step.capacityKind = CapacityKind::Exact; step.capacityValue = -1 - in.next(); break;
    case 14: step.capacityKind = CapacityKind::Exact; step.capacityValue = 6 * (in.next() % 4); break;
    case 15: {
        step.capacityKind = CapacityKind::Exact;
        const uint8_t b = in.next();
        // b = 9 gives 6 * 1 + 3 = 9 bytes, one record and a half.
        step.capacityValue = 6 * (b >> 3) + b % 6;  // often not a whole number of records
        break;
    }
    default: break;  // Full
    }
    return step;
}

}  // namespace

FuzzPlan decodePlan(std::span<const uint8_t> input) {
    ByteReader in(input);
    const uint8_t recipe = in.next();
    const size_t length = in.next16() % (kMaxStreamSamples + 1);
    const int stepCount = in.next();
    FuzzPlan plan;
    // If the input ends early, the remaining steps read opcode 0 and count 0, which are empty
    // feeds.
    for (int s = 0; s < stepCount; ++s) plan.steps.push_back(decodeStep(in));
    plan.stream = makeStream(recipe, length, in.rest());
    return plan;
}

int32_t capacityFor(const FuzzStep& step, int32_t count) {
    return step.capacityKind == CapacityKind::Exact ? step.capacityValue : fullCapacity(count);
}

}  // namespace sonmark_probe
