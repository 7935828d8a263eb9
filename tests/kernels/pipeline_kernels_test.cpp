// The whole extractor with every kernel family against the portable one, on
// long streams of both frame grids: the records must be identical. The
// pinned outputs of the library then hold for the portable path too.
#include <gtest/gtest.h>

#include <vector>

#include "extractor/landmark_extractor.h"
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

class PipelineKernelTest : public ::testing::TestWithParam<KernelSet> {};

TEST_P(PipelineKernelTest, GivesThePortableRecords) {
    if (GetParam() == KernelSet::kPortable) GTEST_SKIP() << "the portable family is the reference";
    if (!kernelSetSupported(GetParam())) GTEST_SKIP() << "not supported here";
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

INSTANTIATE_TEST_SUITE_P(AllKernels, PipelineKernelTest, ::testing::ValuesIn(kAllKernelSets),
                         [](const auto& info) { return std::string(kernelSetName(info.param)); });

}  // namespace
}  // namespace sonmark
