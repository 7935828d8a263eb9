// The check of answers just below the threshold, on a track indexed from a
// file: an excerpt in heavy noise is confirmed, other music and music that
// shares only part of the excerpt are refuted, and a reference file that
// is gone leaves the answer as it was, saying so; a reference that cannot
// seek is read from its start.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <optional>
#include <sstream>
#include <vector>

#include "audio/wav_file.h"
#include "index/store_open.h"
#include "match_verifier.h"
#include "test_support.h"

namespace sonmark::cli {
namespace {

using test::TempDir;

constexpr int kRate = 8000;
constexpr double kExcerptStart = 6.0;  // seconds into the track
constexpr size_t kExcerptSamples = 5 * kRate;

// Deterministic white noise at `snrDb` below the signal's mean power.
std::vector<int16_t> withNoise(const std::vector<int16_t>& clean, double snrDb) {
    double power = 0;
    for (int16_t s : clean) power += static_cast<double>(s) * s;
    power /= static_cast<double>(clean.size());
    const double sigma = std::sqrt(power / std::pow(10.0, snrDb / 10));
    uint32_t state = 12345;
    std::vector<int16_t> out(clean.size());
    for (size_t i = 0; i < clean.size(); ++i) {
        // Sum of four uniforms: close enough to Gaussian for a test signal.
        double u = 0;
        for (int k = 0; k < 4; ++k) {
            state = state * 1664525u + 1013904223u;
            u += static_cast<double>(state >> 8) / 16777216.0 - 0.5;
        }
        const double v = clean[i] + sigma * u * std::sqrt(3.0);
        out[i] = static_cast<int16_t>(std::clamp(std::lround(v), -32768L, 32767L));
    }
    return out;
}

class MatchVerifier : public ::testing::Test {
protected:
    void SetUp() override {
        track_ = test::makeTestSignal(kRate, 30 * kRate);
        audio::writeWavFile(path_, track_, kRate);
        ASSERT_EQ(test::runTool({"index", "add", "--db", db_, path_}).status, 0);
        store_ = index::openStore(db_, {});
        trackId_ = store_->tracks().at(0).id;
    }

    std::vector<int16_t> stretch(double startSeconds) const {
        const auto first = track_.begin() + static_cast<std::ptrdiff_t>(startSeconds * kRate);
        return {first, first + static_cast<std::ptrdiff_t>(kExcerptSamples)};
    }

    // An answer with no match whose best candidate, the excerpt's place in
    // the track, scores `score` against a threshold of 36.
    ClipAnswer borderline(int score) const {
        ClipAnswer answer;
        answer.clip = "clip";
        answer.result.threshold = 36;
        answer.result.bestScore = score;
        answer.result.belowThreshold = index::MatchCandidate{
            trackId_, std::lround(kExcerptStart * kRate / 512), kExcerptStart, score, 0.2};
        return answer;
    }

    TempDir dir_;
    std::string path_ = dir_.file("track.wav");
    std::string db_ = dir_.file("index");
    std::vector<int16_t> track_;
    std::unique_ptr<index::FingerprintStore> store_;
    int64_t trackId_ = 0;
};

TEST_F(MatchVerifier, ConfirmsTheExcerptInHeavyNoise) {
    for (double snr : {5.0, 0.0}) {
        SCOPED_TRACE(snr);
        ClipAnswer answer = borderline(27);
        verifyBorderline(*store_, answer, withNoise(stretch(kExcerptStart), snr), kRate);
        EXPECT_EQ(answer.verified, "confirmed");
        ASSERT_EQ(answer.result.matches.size(), 1u);
        EXPECT_EQ(answer.result.matches[0].track, trackId_);
        EXPECT_LE(answer.result.matches[0].confidence, kVerifiedConfidence);
        ASSERT_EQ(answer.tracks.size(), 1u);
        EXPECT_EQ(answer.tracks[0].meta.path, store_->tracks().at(0).meta.path);
    }
}

TEST_F(MatchVerifier, RefutesOtherMusicAndMusicThatSharesOnlyPartOfTheExcerpt) {
    // Another passage of the same piece, at the excerpt's place.
    const std::vector<int16_t> other = withNoise(stretch(kExcerptStart + 11), 10);
    // The excerpt with every other half second replaced by that passage: a
    // theme shared in part, as between two cues.
    std::vector<int16_t> part = stretch(kExcerptStart);
    for (size_t i = 0; i < part.size(); ++i)
        if ((i / (kRate / 2)) % 2 == 1) part[i] = other[i];
    for (const auto& clip : {other, withNoise(part, 10)}) {
        ClipAnswer answer = borderline(27);
        verifyBorderline(*store_, answer, clip, kRate);
        EXPECT_EQ(answer.verified, "refuted");
        EXPECT_TRUE(answer.result.matches.empty());
        EXPECT_TRUE(answer.tracks.empty());
    }
}

TEST_F(MatchVerifier, AMissingReferenceFileLeavesTheAnswerAndSaysSo) {
    std::filesystem::remove(path_);
    ClipAnswer answer = borderline(27);
    verifyBorderline(*store_, answer, withNoise(stretch(kExcerptStart), 0), kRate);
    EXPECT_EQ(answer.verified, "unavailable");
    EXPECT_TRUE(answer.result.matches.empty());
}

// The track as a source whose seek fails the way FFmpeg's does on a file
// without timestamps or a jump that lands past its target.
class SourceThatCannotSeek final : public audio::AudioSource {
public:
    SourceThatCannotSeek(const std::vector<int16_t>& samples, std::string reason)
        : samples_(samples), reason_(std::move(reason)) {}
    size_t read(std::span<int16_t> out) override {
        const size_t n = std::min(out.size(), samples_.size() - at_);
        std::copy_n(samples_.begin() + static_cast<std::ptrdiff_t>(at_), n, out.begin());
        at_ += n;
        return n;
    }
    int rate() const override { return kRate; }
    const audio::AudioMetadata& metadata() const override { return metadata_; }
    void seek(uint64_t) override {
        at_ = samples_.size() / 3;  // where a failed jump may leave it
        throw audio::AudioSourceError("track.ogg", reason_);
    }

private:
    const std::vector<int16_t>& samples_;
    std::string reason_;
    size_t at_ = 0;
    audio::AudioMetadata metadata_;
};

TEST_F(MatchVerifier, AReferenceThatCannotSeekIsDecodedFromItsStart) {
    for (const char* reason : {"no timestamps to seek by", "the seek went past its target"}) {
        SCOPED_TRACE(reason);
        int opened = 0;
        const std::vector<int16_t> got = referenceStretch(
            [&] {
                ++opened;
                return std::make_unique<SourceThatCannotSeek>(track_, reason);
            },
            static_cast<int64_t>(kExcerptStart * kRate), kExcerptSamples);
        EXPECT_EQ(got, stretch(kExcerptStart));
        EXPECT_EQ(opened, 2);
    }
}

TEST_F(MatchVerifier, ScoresBelowTheBandAndMatchesAreNotChecked) {
    ClipAnswer low = borderline(17);  // below half the threshold
    verifyBorderline(*store_, low, stretch(kExcerptStart), kRate);
    EXPECT_FALSE(low.verified);
    EXPECT_TRUE(low.result.matches.empty());

    ClipAnswer matched = borderline(27);
    matched.result.matches.push_back(*matched.result.belowThreshold);
    matched.result.belowThreshold.reset();
    verifyBorderline(*store_, matched, stretch(kExcerptStart), kRate);
    EXPECT_FALSE(matched.verified);
    EXPECT_EQ(matched.result.matches.size(), 1u);
}

TEST_F(MatchVerifier, BelowTheBandOnlyAScoreThatStandsClearOfTheRunnerUpIsChecked) {
    const std::vector<int16_t> noisy = withNoise(stretch(kExcerptStart), 0);
    struct Case {
        int score;
        std::optional<int> runnerUp;  // none: the answer knows no runner-up
        bool checked;
    };
    ASSERT_EQ(leastCheckedScore(kRate), 8);
    for (const Case& c : {Case{12, 4, true}, Case{12, 5, false}, Case{8, 0, true}, Case{7, 0, false},
                          Case{12, std::nullopt, false}}) {
        SCOPED_TRACE(testing::Message() << "score " << c.score << ", runner-up " << c.runnerUp.value_or(-1));
        ClipAnswer answer = borderline(c.score);
        answer.result.runnerUpScore = c.runnerUp;
        verifyBorderline(*store_, answer, noisy, kRate);
        EXPECT_EQ(answer.verified, c.checked ? std::optional<std::string>("confirmed") : std::nullopt);
        EXPECT_EQ(answer.result.matches.size(), c.checked ? 1u : 0u);
    }
    // Within the band the runner-up does not matter.
    ClipAnswer inBand = borderline(27);
    inBand.result.runnerUpScore = 100;
    verifyBorderline(*store_, inBand, noisy, kRate);
    EXPECT_EQ(inBand.verified, "confirmed");
}

TEST_F(MatchVerifier, TheCsvRowSaysWhatTheCheckFound) {
    ClipAnswer confirmed = borderline(27);
    verifyBorderline(*store_, confirmed, withNoise(stretch(kExcerptStart), 0), kRate);
    ClipAnswer refuted = borderline(27);
    verifyBorderline(*store_, refuted, withNoise(stretch(kExcerptStart + 11), 10), kRate);
    ClipAnswer unchecked = borderline(17);
    verifyBorderline(*store_, unchecked, stretch(kExcerptStart), kRate);
    std::ostringstream csv;
    auto writer = makeMatchWriter("csv", csv);
    for (const ClipAnswer* a : {&confirmed, &refuted, &unchecked}) writer->write(*a);
    std::istringstream lines(csv.str());
    std::string header, line;
    std::getline(lines, header);
    EXPECT_TRUE(header.ends_with(",kind,verified")) << header;
    for (const char* ending : {",match,confirmed", ",no match,refuted", ",no match,"}) {
        ASSERT_TRUE(std::getline(lines, line));
        EXPECT_TRUE(line.ends_with(ending)) << line;
    }
}

}  // namespace
}  // namespace sonmark::cli
