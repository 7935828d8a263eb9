// The demo signal's records, checked against the committed expectation;
// every output format carries the same records.
//
// To renew the expectation after a deliberate change of the library or the
// signal: build, then
//   build/cli/sonmark-sample sample.wav && build/cli/sonmark fingerprint sample.wav > cli/tests/golden/sample_signal.txt
#include <gtest/gtest.h>

#include <sstream>

#include "audio/analysis_rate.h"
#include "audio/sample_signal.h"
#include "test_support.h"
#include "audio/wav_file.h"

namespace sonmark::cli::test {
namespace {

// Both tests start from the same synthetic signal, written as a WAV file and passed through the
// command line tool. One compares the default text output with a stored file byte for byte; the
// other parses the text output into pairs of frame and hash and holds the CSV, JSON and binary
// output against that list. The length below, times the analysis rate, gives the number of
// samples.
constexpr double kSampleSeconds = 6.0;  // what sonmark-sample writes by default

std::string makeSampleWav(const TempDir& dir) {
    const std::string path = dir.file("sample.wav");
    audio::writeWavFile(path,
                 audio::makeSampleSignal(audio::kDefaultAnalysisRate, static_cast<size_t>(kSampleSeconds * audio::kDefaultAnalysisRate)),
                 audio::kDefaultAnalysisRate);
    return path;
}

TEST(Golden, SampleSignalRecords) {
    TempDir dir;
    const ToolResult result = runTool({"fingerprint", makeSampleWav(dir)});
    ASSERT_EQ(result.status, 0) << result.err;
    const std::string expected = readBytes(std::string(SONMARK_GOLDEN_DIR) + "/sample_signal.txt");
    // An empty expectation would let an empty output pass as correct.
    ASSERT_FALSE(expected.empty());
    EXPECT_EQ(result.out, expected);
}

TEST(Golden, AllFormatsCarryTheSameRecords) {
    TempDir dir;
    const std::string wav = makeSampleWav(dir);
    const auto text = parseTextRecords(runTool({"fingerprint", wav}).out);
    // With no records the comparisons below would hold for empty lists and prove nothing.
    ASSERT_FALSE(text.empty());

    std::vector<std::pair<uint64_t, uint32_t>> csv;
    std::istringstream csvLines(runTool({"fingerprint", "-f", "csv", wav}).out);
    std::string line;
    // The heading is taken off first, since its words would make stoull throw in the loop.
    std::getline(csvLines, line);
    EXPECT_EQ(line, "file,frame,time,hash");
    while (std::getline(csvLines, line)) {
        // The search for a quote followed by a comma skips the quoted file name, even one with
        // commas in it. For "x.wav",12,0.38,99 this gives a = 8, b = 10 and c = 15, so the frame
        // is 12 and the hash 99.
        const auto a = line.find("\",") + 2, b = line.find(',', a), c = line.find(',', b + 1);
        csv.emplace_back(std::stoull(line.substr(a, b - a)), std::stoul(line.substr(c + 1)));
    }
    EXPECT_EQ(csv, text);

    std::vector<std::pair<uint64_t, uint32_t>> json;
    std::istringstream jsonLines(runTool({"fingerprint", "-f", "json", wav}).out);
    size_t summaries = 0;
    while (std::getline(jsonLines, line)) {
        // The summary is not a record: it is counted, checked for the record total and kept out of
        // the list.
        if (line.find(R"("type":"summary")") != std::string::npos) {
            ++summaries;
            EXPECT_NE(line.find(R"("records":)" + std::to_string(text.size())), std::string::npos) << line;
            continue;
        }
        // The offsets 8 and 7 are the lengths of the two keys with quotes and colon; stoull and
        // stoul stop at the first non-digit, so no end is searched for.
        const auto f = line.find(R"("frame":)") + 8, h = line.find(R"("hash":)") + 7;
        json.emplace_back(std::stoull(line.substr(f)), std::stoul(line.substr(h)));
    }
    EXPECT_EQ(summaries, 1u);
    EXPECT_EQ(json, text);

    const std::string binary = runTool({"fingerprint", "-f", "binary", wav}).out;
    // Each record takes 6 bytes; the exact size also keeps the loop below within the buffer.
    ASSERT_EQ(binary.size(), 6 * text.size());
    for (size_t k = 0; k < text.size(); ++k) {
        const auto* r = reinterpret_cast<const unsigned char*>(binary.data() + 6 * k);
        // The hash is the first four bytes, lowest first: 78 56 34 12 reads as 0x12345678. The
        // last byte is widened before its shift because a value of 128 or more would not fit a
        // signed int.
        EXPECT_EQ(r[0] | r[1] << 8 | r[2] << 16 | static_cast<uint32_t>(r[3]) << 24, text[k].second);
        // The frame has only two bytes, so this comparison holds for frames up to 65535, which
        // this short signal must stay below.
        EXPECT_EQ(static_cast<uint64_t>(r[4] | r[5] << 8), text[k].first);
    }
}

}  // namespace
}  // namespace sonmark::cli::test
