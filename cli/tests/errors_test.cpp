// Files that cannot be fingerprinted: each gets one message naming it and
// the reason, the exit status is 1, and every other file is fingerprinted
// as if it were alone.
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <sstream>

#include "test_support.h"
#include "audio/wav_file.h"

namespace sonmark::cli::test {
namespace {

// Runs the tool on real files in a temporary directory and judges it by exit status, message text
// and the exact bytes of its output. Good input is made first, then damaged copies are cut or
// overwritten from its bytes, so the amount of audio that should survive is known. Expected
// records come from a separate run on the good file alone or from the library called directly on
// the same samples. This splitter turns messages and JSON output into lines that can be counted.
std::vector<std::string> lines(const std::string& text) {
    std::vector<std::string> all;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) all.push_back(line);
    return all;
}

// One row of the table: make gets the full path inside the temporary directory and puts the bad
// input there, or does nothing when the file should be absent.
struct BadFile {
    const char* name;
    std::function<void(const std::string& path)> make;
    const char* reason;  // start of the reason after "sonmark: PATH: "
};

TEST(Errors, EachBadFileIsNamedAndTheOthersAreStillFingerprinted) {
    TempDir dir;
    const auto signal = makeTestSignal(8000, 8000 * 6);
    audio::writeWavFile(dir.file("good1.wav"), signal, 8000);
    // The reversed samples give the second good file content of its own, so its output at the end
    // can be told from the first file's.
    audio::writeWavFile(dir.file("good2.wav"), std::vector<int16_t>(signal.rbegin(), signal.rend()), 8000);
    runFfmpeg({"-i", dir.file("good1.wav"), dir.file("good1.flac")});
    const std::string wav = readBytes(dir.file("good1.wav"));
    const std::string flac = readBytes(dir.file("good1.flac"));

    // The order of the rows matters: arguments are added in this order and message k is compared
    // with row k.
    const BadFile bad[] = {
        {"missing.wav", [](const std::string&) {}, "No such file or directory"},
        {"notes.txt", [](const std::string& p) { writeBytes(p, "Just some text.\nNot audio.\n"); },
         "not a media format FFmpeg knows, or damaged"},
        {"cut.wav", [&](const std::string& p) { writeBytes(p, wav.substr(0, wav.size() / 2)); },
         "truncated: the WAV header declares"},
        {"cut.flac", [&](const std::string& p) { writeBytes(p, flac.substr(0, flac.size() / 2)); },
         "truncated: the data ends at"},
        {"empty.wav", [](const std::string& p) { writeBytes(p, ""); }, "empty file"},
        {"folder.wav", [](const std::string& p) { std::filesystem::create_directory(p); },
         "is a directory"},
    };
    // The bad files go between the two good ones, so a run that stopped at the first failure would
    // lose good2.wav.
    std::vector<std::string> args = {"fingerprint", "--format", "json", dir.file("good1.wav")};
    for (const BadFile& b : bad) {
        b.make(dir.file(b.name));
        args.push_back(dir.file(b.name));
    }
    args.push_back(dir.file("good2.wav"));

    const ToolResult all = runTool(args);
    EXPECT_EQ(all.status, 1);
    const auto messages = lines(all.err);
    // A fatal check, because the loop below indexes messages by the row number.
    ASSERT_EQ(messages.size(), std::size(bad)) << all.err;
    for (size_t k = 0; k < std::size(bad); ++k) {
        const std::string prefix = "sonmark: " + dir.file(bad[k].name) + ": " + bad[k].reason;
        EXPECT_EQ(messages[k].substr(0, prefix.size()), prefix) << messages[k];
    }

    // The good files' output is exactly what they give alone.
    const ToolResult first = runTool({"fingerprint", "--format", "json", dir.file("good1.wav")});
    const ToolResult last = runTool({"fingerprint", "--format", "json", dir.file("good2.wav")});
    ASSERT_EQ(first.status, 0);
    ASSERT_EQ(last.status, 0);
    EXPECT_EQ(all.out.substr(0, first.out.size()), first.out);
    // Without this check a shorter combined output would make the unsigned subtraction below wrap,
    // and substr would throw instead of failing the test.
    ASSERT_GE(all.out.size(), last.out.size());
    EXPECT_EQ(all.out.substr(all.out.size() - last.out.size()), last.out);
    // Every file has its summary, the bad ones with status "error".
    size_t errors = 0;
    // Both marks must be on the same line, so an error status outside a summary is not counted.
    for (const auto& line : lines(all.out))
        if (line.find(R"("type":"summary")") != std::string::npos &&
            line.find(R"("status":"error")") != std::string::npos)
            ++errors;
    EXPECT_EQ(errors, std::size(bad));
}

TEST(Errors, ATruncatedFileKeepsTheRecordsBeforeTheCut) {
    TempDir dir;
    const auto signal = makeTestSignal(8000, 8000 * 8);
    audio::writeWavFile(dir.file("whole.wav"), signal, 8000);
    const std::string wav = readBytes(dir.file("whole.wav"));
    const size_t keptSamples = 8000 * 5;
    // The cut falls on a sample boundary: 44 header bytes plus 2 * 40000 sample bytes leaves 80044
    // bytes, exactly 5 of the 8 seconds.
    writeBytes(dir.file("cut.wav"), wav.substr(0, 44 + 2 * keptSamples));

    const ToolResult cut = runTool({"fingerprint", "-f", "binary", dir.file("cut.wav")});
    EXPECT_EQ(cut.status, 1);
    EXPECT_NE(cut.err.find("truncated"), std::string::npos) << cut.err;
    const std::vector<int16_t> kept(signal.begin(), signal.begin() + keptSamples);
    // Equality in binary form shows that the cut neither drops records of the last kept samples
    // nor adds any past them.
    EXPECT_EQ(cut.out, libraryBytes(kept, 4096));
}

TEST(Errors, CorruptDataIsReportedAndDecodingGoesOn) {
    TempDir dir;
    audio::writeWavFile(dir.file("in.wav"), makeTestSignal(44100, 44100 * 6), 44100);
    runFfmpeg({"-i", dir.file("in.wav"), "-c:a", "libmp3lame", "-b:a", "128k", dir.file("in.mp3")});
    std::string mp3 = readBytes(dir.file("in.mp3"));
    // Scribble over 1000 bytes in the middle, some 60 ms of audio.
    uint32_t noise = 1;
    // The noise is computed from a fixed seed, so each run damages the file alike; the first byte
    // written is 0x3C, the top byte of 1015568748.
    for (size_t k = mp3.size() / 2; k < mp3.size() / 2 + 1000; ++k) {
        noise = noise * 1664525u + 1013904223u;
        mp3[k] = static_cast<char>(noise >> 24);
    }
    writeBytes(dir.file("bad.mp3"), mp3);

    const ToolResult result = runTool({"fingerprint", "-f", "json", dir.file("bad.mp3")});
    EXPECT_EQ(result.status, 1);
    EXPECT_NE(result.err.find("sonmark: " + dir.file("bad.mp3") + ": corrupt data"), std::string::npos)
        << result.err;
    // Nearly all of the six seconds still decode.
    const auto seconds = result.out.find(R"("seconds":)");
    ASSERT_NE(seconds, std::string::npos);
    // The key with its quotes and colon is 10 characters long, so the number starts there; stod
    // stops at the first character that is not part of it.
    EXPECT_GT(std::stod(result.out.substr(seconds + 10)), 5.5) << result.out.substr(result.out.rfind('{'));
}

}  // namespace
}  // namespace sonmark::cli::test
