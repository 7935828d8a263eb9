// Command-line handling: usage errors exit with 2 and a message on standard
// error; help goes to standard output with status 0.
#include <gtest/gtest.h>

#include "test_support.h"
#include "audio/wav_file.h"

namespace sonmark::cli::test {
namespace {

TEST(Usage, BadCommandLinesExitWithTwo) {
    const std::vector<std::vector<std::string>> cases = {
        {},
        {"bogus"},
        {"fingerprint"},
        {"fingerprint", "--format", "xml", "a.wav"},
        {"fingerprint", "--rate", "0", "a.wav"},
        {"fingerprint", "--rate", "fast", "a.wav"},
        {"fingerprint", "--no-such-option", "a.wav"},
    };
    for (const auto& args : cases) {
        const ToolResult result = runTool(args);
        EXPECT_EQ(result.status, 2) << testing::PrintToString(args);
        EXPECT_EQ(result.out, "");
        EXPECT_NE(result.err, "");
    }
}

TEST(Usage, HelpForTheToolAndEverySubcommand) {
    const std::vector<std::vector<std::string>> cases = {{"--help"}, {"fingerprint", "--help"}};
    for (const auto& args : cases) {
        const ToolResult result = runTool(args);
        EXPECT_EQ(result.status, 0);
        EXPECT_NE(result.out.find("Usage:"), std::string::npos) << result.out;
        EXPECT_EQ(result.err, "");
    }
    EXPECT_NE(runTool({"fingerprint", "--help"}).out.find("--raw"), std::string::npos);
}

TEST(Usage, NothingOnStandardErrorWhenAllIsWell) {
    // Progress is drawn only on a terminal; run() is told it is not one.
    TempDir dir;
    audio::writeWavFile(dir.file("a.wav"), makeTestSignal(8000, 8000 * 4), 8000);
    const ToolResult result = runTool({"fingerprint", dir.file("a.wav"), dir.file("a.wav")});
    EXPECT_EQ(result.status, 0);
    EXPECT_EQ(result.err, "");
    EXPECT_EQ(result.out.rfind("# " + dir.file("a.wav") + "\n", 0), 0u);  // several files: labelled
}

}  // namespace
}  // namespace sonmark::cli::test
