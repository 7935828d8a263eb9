// Command-line handling: usage errors exit with 2 and a message on standard
// error; help goes to standard output with status 0.
#include <gtest/gtest.h>

#include "test_support.h"
#include "audio/wav_file.h"

namespace sonmark::cli::test {
namespace {

TEST(Usage, BadCommandLinesExitWithTwo) {
    // Nothing here creates a.wav: a bad option has to give the usage status 2 by itself, not the
    // status 1 that a damaged input gives.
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
        // Standard output must stay empty on a usage error, so a consumer of the records never
        // receives the message as data.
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
    // The loop would also pass if the subcommand printed the general help; finding one of its own
    // options rules that out.
    EXPECT_NE(runTool({"fingerprint", "--help"}).out.find("--raw"), std::string::npos);
}

TEST(Usage, AMissingOrMistypedCommandGetsTheUsageAndTheNearestCommand) {
    // Usage texts are matched as substrings, so a row may give just the start of the line. The
    // hint is sought at the level of the typo: after index, lsit leads to list, while zzz is close
    // to nothing and must get no suggestion.
    const struct {
        std::vector<std::string> args;
        int status;
        std::string usage;   // the usage line printed, on out for help and on err otherwise
        std::string hint;    // also on err ("": no suggestion at all)
    } cases[] = {
        {{}, 2, "Usage: sonmark [OPTIONS] SUBCOMMAND", ""},
        {{"help"}, 0, "Usage: sonmark [OPTIONS] SUBCOMMAND", ""},
        {{"help", "identify"}, 0, "Usage: sonmark identify [OPTIONS]", ""},
        {{"help", "index", "add"}, 0, "Usage: sonmark index add [OPTIONS]", ""},
        {{"fingerprnt", "x"}, 2, "Usage: sonmark [OPTIONS] SUBCOMMAND", "did you mean 'fingerprint'?"},
        {{"idnetify", "--db", "x.db", "c.wav"}, 2, "Usage: sonmark [OPTIONS]", "did you mean 'identify'?"},
        {{"help", "plt"}, 2, "Usage: sonmark [OPTIONS]", "did you mean 'plot'?"},
        {{"index"}, 2, "Usage: sonmark index [OPTIONS] SUBCOMMAND", ""},
        {{"index", "lsit", "--db", "x.db"}, 2, "Usage: sonmark index [OPTIONS]", "did you mean 'list'?"},
        {{"zzz"}, 2, "Usage: sonmark [OPTIONS]", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::PrintToString(c.args));
        const ToolResult result = runTool(c.args);
        EXPECT_EQ(result.status, c.status);
        // The expected status picks the stream: help that was asked for goes to out, usage after
        // an error goes to err, and the other stream must be empty.
        const std::string& usageStream = c.status == 0 ? result.out : result.err;
        EXPECT_NE(usageStream.find(c.usage), std::string::npos) << usageStream;
        // The usage and hint stand in place of this bare message, which must not appear even when
        // the command is missing.
        EXPECT_EQ(result.err.find("A subcommand is required"), std::string::npos);
        EXPECT_EQ(c.status == 0 ? result.err : result.out, "");
        // An empty hint needs its own branch: find with an empty string succeeds at position 0, so
        // the check below would pass whatever was printed.
        if (c.hint.empty()) {
            EXPECT_EQ(result.err.find("did you mean"), std::string::npos) << result.err;
        } else {
            EXPECT_NE(result.err.find(c.hint), std::string::npos) << result.err;
        }
    }
}

TEST(Usage, NothingOnStandardErrorWhenAllIsWell) {
    // Progress is drawn only on a terminal; run() is told it is not one.
    TempDir dir;
    audio::writeWavFile(dir.file("a.wav"), makeTestSignal(8000, 8000 * 4), 8000);
    // Naming the same file twice is enough to count as several inputs, which brings out the label
    // line checked below.
    const ToolResult result = runTool({"fingerprint", dir.file("a.wav"), dir.file("a.wav")});
    EXPECT_EQ(result.status, 0);
    EXPECT_EQ(result.err, "");
    // Searching backwards from position 0 can match only at the very start, so this requires the
    // label to come before any record.
    EXPECT_EQ(result.out.rfind("# " + dir.file("a.wav") + "\n", 0), 0u);  // several files: labelled
}

}  // namespace
}  // namespace sonmark::cli::test
