// `sonmark plot` end to end through run(): the pictures are PNG files of the
// asked size, a match picture shows the winning offset, and bad command
// lines exit with 2 and say why.
#include <cairo.h>
#include <gtest/gtest.h>

#include <filesystem>

#include "audio/wav_file.h"
#include "clip_identifier.h"
#include "exit_codes.h"
#include "index_store_open.h"
#include "plot_command.h"
#include "test_support.h"

namespace sonmark::cli::test {
namespace {

// Samples per second of the WAV files written here, and the factor that turns a time into a sample
// index: 25 s is sample 200000.
constexpr int kRate = 8000;

// A decoded PNG file; null when the file is not one.
class Png {
public:
    // Cairo hands back a surface object even when the file cannot be read, with the failure kept
    // in its status. The destructor can therefore destroy it in either case, but valid() has to be
    // checked before the size or the pixels are used.
    explicit Png(const std::string& path) : surface_(cairo_image_surface_create_from_png(path.c_str())) {}
    ~Png() { cairo_surface_destroy(surface_); }
    // The object owns its surface; a copy would destroy the same surface a second time.
    Png(const Png&) = delete;
    Png& operator=(const Png&) = delete;

    bool valid() const { return cairo_surface_status(surface_) == CAIRO_STATUS_SUCCESS; }
    int width() const { return cairo_image_surface_get_width(surface_); }
    int height() const { return cairo_image_surface_get_height(surface_); }

    // Pixels within rows y0..y1 - 1 whose colour lies within 12 of (r, g, b) in every component.
    int countColour(int y0, int y1, int r, int g, int b) const {
        // Cairo asks for a flush before the pixel memory is read directly. The picture must be
        // valid and y1 no greater than height(), since the rows are not checked here.
        cairo_surface_flush(surface_);
        const unsigned char* data = cairo_image_surface_get_data(surface_);
        // The stride is the length of a row in bytes and may include padding, so rows are stepped
        // by it and not by width() * 4.
        const int stride = cairo_image_surface_get_stride(surface_);
        int n = 0;
        for (int y = y0; y < y1; ++y)
            for (int x = 0; x < width(); ++x) {
                // A pixel is read as one 32-bit number with red in bits 16 to 23, green in 8 to 15
                // and blue in 0 to 7; the top byte is ignored.
                const auto pixel = reinterpret_cast<const uint32_t*>(data + static_cast<ptrdiff_t>(y) * stride)[x];
                const int pr = static_cast<int>((pixel >> 16) & 0xFF), pg = static_cast<int>((pixel >> 8) & 0xFF),
                          pb = static_cast<int>(pixel & 0xFF);
                // The comparison adds 0 or 1. With r = 230, reds from 218 to 242 count.
                n += std::abs(pr - r) <= 12 && std::abs(pg - g) <= 12 && std::abs(pb - b) <= 12;
            }
        return n;
    }

private:
    cairo_surface_t* surface_;
};

// Noise from a linear congruential generator with a fixed seed, so each run gets the same samples
// and the expected miss does not depend on chance.
std::vector<int16_t> whiteNoise(size_t count) {
    std::vector<int16_t> samples(count);
    uint32_t x = 987654321;
    for (auto& s : samples) {
        x = x * 1664525u + 1013904223u;
        // The upper 16 bits are used because the low bits of such a generator repeat after short
        // periods. They give 0 to 65535, shifted to -32768 to 32767 and then quartered to -8192 to
        // 8191.
        s = static_cast<int16_t>(static_cast<int32_t>(x >> 16) - 32768) / 4;
    }
    return samples;
}

// GoogleTest builds a new fixture for each test, so files written by one test are not seen by the
// next. The samples of the track stay in memory for clip() to cut from.
class PlotCommand : public ::testing::Test {
protected:
    void SetUp() override {
        track_ = makeTestSignal(kRate, kRate * 30);
        audio::writeWavFile(dir_.file("track.wav"), track_, kRate);
    }

    // Cuts part of the track into a WAV file of its own and returns its path. clip(25, 0.8, ...)
    // copies 6400 samples starting at sample 200000. The range is not checked, so start + seconds
    // must stay within the track.
    std::string clip(double start, double seconds, const std::string& name) {
        const auto a = static_cast<ptrdiff_t>(start * kRate);
        const std::vector<int16_t> part(track_.begin() + a, track_.begin() + a + static_cast<ptrdiff_t>(seconds * kRate));
        audio::writeWavFile(dir_.file(name), part, kRate);
        return dir_.file(name);
    }

    TempDir dir_;
    std::vector<int16_t> track_;
};

TEST_F(PlotCommand, WritesAPngOfTheAskedSize) {
    struct Case {
        std::vector<std::string> options;
        int width, height;
    };
    const std::vector<Case> cases = {
        {{}, 1200, 700},
        {{"--from", "3.5", "--to", "6", "--width", "800", "--height", "500"}, 800, 500},
        {{"--from", "28"}, 1200, 700},  // the excerpt ends with the file
    };
    for (const Case& c : cases) {
        std::vector<std::string> args = {"plot", dir_.file("track.wav"), "-o", dir_.file("out.png")};
        args.insert(args.end(), c.options.begin(), c.options.end());
        const ToolResult result = runTool(args);
        // The cases share one output path, so the status is asserted before the file is opened:
        // after a failed run, the picture of the case before could pass for this one.
        ASSERT_EQ(result.status, kExitOk) << result.err;
        EXPECT_EQ(result.err, "");
        const Png png(dir_.file("out.png"));
        ASSERT_TRUE(png.valid());
        EXPECT_EQ(png.width(), c.width);
        EXPECT_EQ(png.height(), c.height);
    }
}

TEST_F(PlotCommand, BadCommandLinesExitWithTwoAndWriteNothing) {
    // Neither bad.png nor index.db is written by the test itself, so finding one of them after a
    // run means that a refused command created it.
    const std::string file = dir_.file("track.wav"), out = dir_.file("bad.png"), db = dir_.file("index.db");
    struct Case {
        std::vector<std::string> args;
        std::string message;  // part of what standard error says
    };
    // The messages are matched as substrings, so the rest of the wording may change. The start of
    // 31 s lies just past the 30 s that SetUp asks for.
    const std::vector<Case> cases = {
        {{"plot", "-o", out}, "give FILE"},
        {{"plot", file}, "--output"},
        {{"plot", file, "-o", out, "--from", "5", "--to", "2"}, "--to must be later than --from"},
        {{"plot", file, "-o", out, "--from", "-1"}, "--from must be 0 or more"},
        {{"plot", file, "-o", out, "--from", "31"}, "beyond the end"},
        {{"plot", file, "-o", out, "--to", "1000"}, "at most"},
        {{"plot", file, "-o", out, "--width", "10"}, "--width"},
        {{"plot", file, "-o", out, "--db", db}, "--db goes with --match"},
        {{"plot", "--match", file, "-o", out}, "--match needs --db"},
        {{"plot", file, "--match", file, "--db", db, "-o", out}, "not both"},
        {{"plot", "--match", file, "--db", db, "-o", out, "--from", "1"}, "not a match"},
    };
    for (const Case& c : cases) {
        const ToolResult result = runTool(c.args);
        EXPECT_EQ(result.status, kExitUsage) << testing::PrintToString(c.args);
        EXPECT_NE(result.err.find(c.message), std::string::npos) << result.err;
        EXPECT_EQ(result.out, "");
        EXPECT_FALSE(std::filesystem::exists(out)) << testing::PrintToString(c.args);
        EXPECT_FALSE(std::filesystem::exists(db)) << testing::PrintToString(c.args);
    }
}

TEST_F(PlotCommand, UnreadableOrEmptyInputAndUnwritableOutputExitWithOne) {
    audio::writeWavFile(dir_.file("empty.wav"), std::vector<int16_t>{}, kRate);
    // A missing input, an input without samples and an output in a directory that was never made:
    // the command lines are well formed, so the status differs from that of a usage error.
    const std::vector<std::pair<std::string, std::string>> cases = {
        {dir_.file("missing.wav"), dir_.file("out.png")},
        {dir_.file("empty.wav"), dir_.file("out.png")},
        {dir_.file("track.wav"), dir_.file("no/such/dir.png")},
    };
    for (const auto& [input, output] : cases) {
        const ToolResult result = runTool({"plot", input, "-o", output});
        EXPECT_EQ(result.status, kExitSomeFailed) << input << " " << output;
        EXPECT_NE(result.err, "");
    }
}

TEST_F(PlotCommand, MatchDrawsTheOffsetHistogramWithTheWinnerMarked) {
    const std::string db = dir_.file("index.db");
    // The match below needs the track in the index, so a failure here ends the test at once.
    ASSERT_EQ(runTool({"index", "add", "--db", db, dir_.file("track.wav")}).status, kExitOk);

    // The histogram panels take the upper part of the picture; bars at the
    // winning offset are drawn in its own orange, in the overview a shade
    // darker than in the close-up.
    const auto winnerPixels = [](const Png& png) {
        // For a picture 900 pixels high this is 360, so rows 0 to 359 are searched and the same
        // colours further down do not count.
        const int histogramBottom = png.height() * 2 / 5;
        // The two reds, 184 and 230, are 46 apart, more than twice the tolerance of 12, so no
        // pixel is counted in both sums.
        return png.countColour(0, histogramBottom, 184, 51, 10) + png.countColour(0, histogramBottom, 230, 64, 13);
    };
    const ToolResult found =
        runTool({"plot", "--match", clip(11.3, 6, "clip.wav"), "--db", db, "-o", dir_.file("match.png")});
    ASSERT_EQ(found.status, kExitOk) << found.err;
    const Png match(dir_.file("match.png"));
    ASSERT_TRUE(match.valid());
    EXPECT_EQ(match.width(), 1200);
    EXPECT_EQ(match.height(), 900);
    EXPECT_GT(winnerPixels(match), 200);

    // A clip that is not in the index: the picture is still drawn, and the
    // status says that nothing matched.
    audio::writeWavFile(dir_.file("stranger.wav"), whiteNoise(kRate * 6), kRate);
    const ToolResult missed =
        runTool({"plot", "--match", dir_.file("stranger.wav"), "--db", db, "-o", dir_.file("miss.png")});
    EXPECT_EQ(missed.status, kExitNoMatch) << missed.err;
    EXPECT_TRUE(Png(dir_.file("miss.png")).valid());
}

// Runs each clip through the code behind the picture and the code behind the identify answer, and
// requires the same score, threshold, offset and exit status. If only one of the two paths is
// changed, this test should fail.
TEST_F(PlotCommand, MatchPictureShowsIdentifysAnswer) {
    const std::string db = dir_.file("index.db");
    ASSERT_EQ(runTool({"index", "add", "--db", db, dir_.file("track.wav")}).status, kExitOk);
    audio::writeWavFile(dir_.file("stranger.wav"), whiteNoise(kRate * 6), kRate);
    // Short clips lean most on their last frames, which identify anchors too.
    const std::vector<std::string> clips = {clip(11.3, 6, "clip.wav"), clip(20.1, 2.5, "short.wav"),
                                            clip(4.7, 1.5, "shorter.wav"), clip(25, 0.8, "tiny.wav"),
                                            dir_.file("stranger.wav")};
    // Opened read-only once the add command has finished; it stays open while the commands in the
    // loop use the same file.
    const auto store = openIndex({.path = db, .readOnly = true});
    // One collector serves all the clips in turn, so the comparison also covers its reuse after an
    // earlier clip.
    index::LandmarkCollector collector;
    for (const std::string& c : clips) {
        SCOPED_TRACE(c);
        const plot::MatchView view = clipMatchView(*store, c, false, 0);
        const ClipAnswer answer = identifyClip(*store, c, {.indexSeconds = store->stats().seconds}, collector);
        ASSERT_FALSE(answer.error);
        EXPECT_EQ(view.score, answer.result.bestScore);
        EXPECT_EQ(view.threshold, answer.result.threshold);
        // The view tells of a match by its score reaching the threshold, the answer by a list that
        // is not empty. Both must say the same, also for the stranger clip, before the first match
        // is compared.
        ASSERT_EQ(view.score >= view.threshold, !answer.result.matches.empty());
        if (!answer.result.matches.empty()) {
            EXPECT_EQ(view.offsetFrames, answer.result.matches.front().offsetFrames);
            EXPECT_EQ(view.trackName, "track.wav");
        }
        // The commands agree on whether the clip matched.
        EXPECT_EQ(runTool({"plot", "--match", c, "--db", db, "-o", dir_.file("m.png")}).status,
                  runTool({"identify", "--db", db, c}).status);
    }
}

}  // namespace
}  // namespace sonmark::cli::test
