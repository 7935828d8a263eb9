// --raw feeds the samples to the library untouched: the tool's records are
// the library's.
#include <gtest/gtest.h>

#include "audio/stream_fingerprinter.h"
#include "test_support.h"

namespace sonmark::cli::test {
namespace {

TEST(RawInput, BinaryOutputIsTheLibrarysBytesForTheSameBlocks) {
    TempDir dir;
    // The length, 96,123 samples, is 187 steps of 512 plus 379, so the stream does not end on a
    // frame step.
    const auto samples = makeTestSignal(8000, 8000 * 12 + 123);
    writeRawSamples(dir.file("in.raw"), samples);

    const ToolResult result = runTool({"fingerprint", "--raw", "--format", "binary", dir.file("in.raw")});
    ASSERT_EQ(result.status, 0) << result.err;
    EXPECT_EQ(result.err, "");
    // Byte equality also covers the order of the records, which may depend on how the stream is
    // cut, so the reference is fed in the same kBlockSamples pieces.
    const std::string expected = libraryBytes(samples, audio::kBlockSamples);
    // Without this floor two empty outputs would compare equal and the test would pass on nothing.
    ASSERT_GT(expected.size(), 600u);
    EXPECT_EQ(result.out, expected);
}

TEST(RawInput, RecordsEqualTheWholeStreamInOneCall) {
    // How a stream is cut only moves records between calls, so the set of
    // records matches the library fed everything at once.
    TempDir dir;
    const auto samples = makeTestSignal(8000, 8000 * 10);
    writeRawSamples(dir.file("in.raw"), samples);

    const ToolResult result = runTool({"fingerprint", "--raw", "-f", "binary", dir.file("in.raw")});
    ASSERT_EQ(result.status, 0) << result.err;
    // Passing the full length as the block size makes libraryBytes call the library once. The sets
    // ignore order, and 80,000 samples complete only 153 frames, so no 16-bit frame number wraps.
    EXPECT_EQ(recordSet(result.out), recordSet(libraryBytes(samples, samples.size())));
}

TEST(RawInput, TextOutputCarriesTheSameRecords) {
    TempDir dir;
    const auto samples = makeTestSignal(8000, 8000 * 6);
    writeRawSamples(dir.file("in.raw"), samples);

    const ToolResult text = runTool({"fingerprint", "--raw", dir.file("in.raw")});
    ASSERT_EQ(text.status, 0) << text.err;
    RecordSet fromText;
    // Frames are parsed as 64 bits but the set's keys hold 16; 48,000 samples complete 90 frames,
    // so the cast loses nothing.
    for (const auto& [frame, hash] : parseTextRecords(text.out)) fromText.emplace(static_cast<uint16_t>(frame), hash);
    EXPECT_EQ(fromText, recordSet(libraryBytes(samples, audio::kBlockSamples)));
}

TEST(RawInput, OddByteCountFailsAfterTheWholeSamples) {
    TempDir dir;
    const auto samples = makeTestSignal(8000, 8000 * 5);
    writeRawSamples(dir.file("odd.raw"), samples);
    writeBytes(dir.file("odd.raw"), readBytes(dir.file("odd.raw")) + "x");

    const ToolResult result = runTool({"fingerprint", "--raw", "-f", "binary", dir.file("odd.raw")});
    EXPECT_EQ(result.status, 1);
    EXPECT_EQ(result.err, "sonmark: " + dir.file("odd.raw") +
                              ": truncated: odd number of bytes, the last one is half a sample\n");
    // The stray byte changes the status, not the records: the 40,000 whole samples before it must
    // still yield their full output.
    EXPECT_EQ(result.out, libraryBytes(samples, audio::kBlockSamples));
}

TEST(FrameUnwrap, RecoversTheFullFrameIndexAcrossTheWrap) {
    struct Case {
        uint16_t wire;
        uint64_t samplesFed;
        uint64_t expected;
    };
    // Frames completed after n samples: (n - 2048) / 512 + 1.
    const auto fed = [](uint64_t completedFrames) { return 2048 + (completedFrames - 1) * 512; };
    // The expected index is the largest one that has the wire value in its low 16 bits and is
    // already completed. With 65,556 frames done, wire 65535 stays 65535, since the next
    // candidate, 131,071, has not been reached.
    const Case cases[] = {
        {0, fed(30), 0},
        {12, fed(60), 12},
        {65535, fed(65536 + 20), 65535},         // anchor before the wrap, reported after it
        {3, fed(65536 + 40), 65536 + 3},         // anchor after the wrap
        {100, fed(5 * 65536 + 140), 5 * 65536 + 100},
    };
    for (const Case& c : cases) EXPECT_EQ(audio::unwrapFrame(c.wire, c.samplesFed), c.expected) << c.wire;
}

}  // namespace
}  // namespace sonmark::cli::test
