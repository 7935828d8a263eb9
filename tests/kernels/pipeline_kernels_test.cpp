// The whole extractor with every kernel family against the portable one, on
// long streams of both frame grids, alone and as the two extractors of a
// handle (whose frames share batches): the records must be identical. The
// pinned outputs of the library then hold for the portable path too.
#include <gtest/gtest.h>

#include <vector>

#include "extractor/landmark_extractor.h"
#include "spectral/frame_transformer.h"
#include "test_signals.h"

namespace sonmark {
namespace {

std::vector<Fingerprint> extract(KernelSet set, const std::vector<int16_t>& stream, size_t skip, int32_t block) {
    LandmarkExtractor extractor(set);
    std::vector<Fingerprint> out;
    for (size_t at = skip; at < stream.size(); at += static_cast<size_t>(block)) {
        const size_t count = std::min(stream.size() - at, static_cast<size_t>(block));
        extractor.processBlock(stream.data() + at, static_cast<int64_t>(count), out);
    }
    return out;
}

// The two extractors of a handle on one shared transformer, the second on
// the stream less its first 256 samples; both lists of fingerprints.
std::pair<std::vector<Fingerprint>, std::vector<Fingerprint>> extractPair(KernelSet set, const std::vector<int16_t>& stream,
                                                                         int32_t block) {
    FrameTransformer transformer(set);
    LandmarkExtractor first(set, transformer), second(set, transformer);
    std::vector<Fingerprint> firstOut, secondOut;
    int32_t skip = 256;
    for (size_t at = 0; at < stream.size(); at += static_cast<size_t>(block)) {
        const auto count = static_cast<int32_t>(std::min(stream.size() - at, static_cast<size_t>(block)));
        const int32_t skipped = std::min(skip, count);
        skip -= skipped;
        LandmarkExtractor::processBlocks(first, stream.data() + at, count, firstOut, second, stream.data() + at + skipped,
                                         count - skipped, secondOut);
    }
    return {firstOut, secondOut};
}

class PipelineKernelTest : public ::testing::TestWithParam<KernelSet> {};

TEST_P(PipelineKernelTest, GivesThePortableRecords) {
    if (GetParam() == KernelSet::kPortable) GTEST_SKIP() << "the portable family is the reference";
    if (!kernelSetSupported(GetParam())) GTEST_SKIP() << kernelSetMissingReason(GetParam());
    const std::vector<std::vector<int16_t>> streams = {testing::lcgStream(8000 * 60),
                                                       testing::musicLikeStream(8000 * 60, 3)};
    for (const auto& stream : streams) {
        for (const size_t skip : {size_t{0}, size_t{256}}) {
            for (const int32_t block : {4096, 8000 * 60}) {
                const std::vector<Fingerprint> expected = extract(KernelSet::kPortable, stream, skip, block);
                ASSERT_GT(expected.size(), 1000u);
                ASSERT_TRUE(extract(GetParam(), stream, skip, block) == expected)
                    << "grid offset " << skip << ", blocks of " << block;
            }
        }
    }
}

// Blocks of 4096 give 16 frames a call (a whole batch of 16 lanes, two of
// 8); 1000 and 3 give few frames a call (single frames); a minute in one
// call gives pieces of 32 frames.
TEST_P(PipelineKernelTest, BothExtractorsOfAHandleGiveThePortableRecords) {
    if (!kernelSetSupported(GetParam())) GTEST_SKIP() << kernelSetMissingReason(GetParam());
    const std::vector<int16_t> stream = testing::musicLikeStream(8000 * 40, 7);
    for (const int32_t block : {4096, 1000, 3, 8000 * 40}) {
        const auto expected = extractPair(KernelSet::kPortable, stream, block);
        ASSERT_GT(expected.first.size(), 500u);
        // The pair gives what each extractor alone gives.
        ASSERT_TRUE(expected.first == extract(KernelSet::kPortable, stream, 0, block)) << "blocks of " << block;
        ASSERT_TRUE(expected.second == extract(KernelSet::kPortable, stream, 256, block)) << "blocks of " << block;
        if (GetParam() == KernelSet::kPortable) continue;
        ASSERT_TRUE(extractPair(GetParam(), stream, block) == expected) << "blocks of " << block;
    }
}

INSTANTIATE_TEST_SUITE_P(AllKernels, PipelineKernelTest, ::testing::ValuesIn(kAllKernelSets),
                         [](const auto& info) { return std::string(kernelSetName(info.param)); });

}  // namespace
}  // namespace sonmark
