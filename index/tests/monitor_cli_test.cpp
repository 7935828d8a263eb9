// `sonmark monitor` on a stream of indexed excerpts with unknown audio
// between them: every excerpt comes out as one segment with the right track,
// track position and stream bounds, and nothing else does.
#include <gtest/gtest.h>

#include <memory>
#include <nlohmann/json.hpp>
#include <sstream>

#include "exit_codes.h"
#include "postgres_test_database.h"
#include "run.h"
#include "synthetic_audio.h"
#include "temp_dir.h"
#include "audio/speed_resample.h"
#include "audio/wav_file.h"

namespace sonmark::index {
namespace {

constexpr int kRate = 8000;

// Segment bounds are where the first and last aligned records lie: peaks
// need a few frames of context and pairing looks up to 24 frames (1.5 s)
// ahead, so an end may come early by up to that. Track positions are exact
// to the matcher's frame resolution.
constexpr double kBoundTolerance = 1.0;
constexpr double kTrackPositionTolerance = 0.1;

struct Piece {
    int track;  // -1: unknown audio
    double trackStart;
    double seconds;
};

// On a SQLite file and on the PostgreSQL server of scripts/with_postgres.sh.
class MonitorCli : public ::testing::TestWithParam<bool> {};

TEST_P(MonitorCli, ReportsEachExcerptOfAStreamAsOneSegment) {
    std::unique_ptr<testing::PostgresTestDatabase> server;
    if (GetParam()) {
        server = std::make_unique<testing::PostgresTestDatabase>();
        if (!server->available()) GTEST_SKIP() << testing::kPostgresSkipMessage;
    }
    testing::TempDir dir;
    const std::string db = server ? server->uri() : dir.file("index.db");
    std::vector<std::vector<int16_t>> tracks;
    std::vector<std::string> args = {"index", "add", "--db", db};
    for (uint32_t seed = 1; seed <= 3; ++seed) {
        tracks.push_back(testing::syntheticMusic(seed, 30, kRate));
        args.push_back(dir.file("track" + std::to_string(seed) + ".wav"));
        audio::writeWavFile(args.back(), tracks.back(), kRate);
    }
    std::ostringstream ignored;
    ASSERT_EQ(cli::run(args, ignored, ignored), cli::kExitOk);

    const std::vector<int16_t> otherMusic = testing::syntheticMusic(77, 20, kRate);
    const std::vector<int16_t> noise = testing::withNoise(std::vector<int16_t>(10 * kRate, 100), 0, 5);
    const Piece pieces[] = {
        {-1, 0, 6},  {0, 5.25, 12}, {-1, 0, 5}, {2, 13.3, 10},
        {1, 2.0, 9},  // straight after another track
        {-1, 0, 7},  {0, 17.0, 8},  {-1, 0, 3},
    };
    std::vector<int16_t> stream;
    std::vector<Piece> expected;
    std::vector<double> expectedStart;
    int unknown = 0;
    for (const Piece& p : pieces) {
        const auto n = static_cast<size_t>(p.seconds * kRate);
        if (p.track < 0) {
            const auto& source = (unknown++ % 2) ? noise : otherMusic;
            stream.insert(stream.end(), source.begin(), source.begin() + static_cast<long>(n));
            continue;
        }
        expected.push_back(p);
        expectedStart.push_back(static_cast<double>(stream.size()) / kRate);
        const auto& t = tracks[static_cast<size_t>(p.track)];
        const auto a = t.begin() + static_cast<long>(p.trackStart * kRate);
        stream.insert(stream.end(), a, a + static_cast<long>(n));
    }
    const std::string streamPath = dir.file("stream.wav");
    audio::writeWavFile(streamPath, stream, kRate);

    std::ostringstream out, err;
    ASSERT_EQ(cli::run({"monitor", "--db", db, "--format", "json", streamPath}, out, err),
              cli::kExitOk)
        << err.str();
    std::vector<nlohmann::json> starts, ends;
    std::istringstream lines(out.str());
    for (std::string line; std::getline(lines, line);) {
        const auto j = nlohmann::json::parse(line);
        (j["event"] == "start" ? starts : ends).push_back(j);
    }
    ASSERT_EQ(starts.size(), expected.size()) << out.str();
    ASSERT_EQ(ends.size(), expected.size()) << out.str();
    for (size_t i = 0; i < expected.size(); ++i) {
        SCOPED_TRACE("excerpt " + std::to_string(i));
        const Piece& p = expected[i];
        const nlohmann::json& s = starts[i];
        const nlohmann::json& e = ends[i];
        EXPECT_EQ(e["path"], args[4 + static_cast<size_t>(p.track)]);
        EXPECT_EQ(s["path"], e["path"]);
        EXPECT_NEAR(s["stream_start"].get<double>(), expectedStart[i], kBoundTolerance);
        EXPECT_NEAR(e["stream_end"].get<double>(), expectedStart[i] + p.seconds, kBoundTolerance);
        const double trackAtStreamStart = e["track_start"].get<double>() - e["stream_start"].get<double>();
        EXPECT_NEAR(trackAtStreamStart, p.trackStart - expectedStart[i], kTrackPositionTolerance);
        // Reported while the excerpt plays, and the end after it.
        EXPECT_LT(s["reported_at"].get<double>(), expectedStart[i] + p.seconds);
        EXPECT_GE(e["reported_at"].get<double>(), e["stream_end"].get<double>());
        std::printf("excerpt %zu: start %+.2f s, end %+.2f s, reported %.2f s after its start\n", i,
                    s["stream_start"].get<double>() - expectedStart[i],
                    e["stream_end"].get<double>() - expectedStart[i] - p.seconds,
                    s["reported_at"].get<double>() - expectedStart[i]);
    }
}

// Three indexed tracks, and a stream of two excerpts with silence, noise
// and other music around them.
class MonitorEnds : public ::testing::Test {
protected:
    void SetUp() override {
        std::vector<std::string> args = {"index", "add", "--db", db_};
        for (uint32_t seed = 1; seed <= 3; ++seed) {
            tracks_.push_back(testing::syntheticMusic(seed, 30, kRate));
            args.push_back(dir_.file("track" + std::to_string(seed) + ".wav"));
            audio::writeWavFile(args.back(), tracks_.back(), kRate);
        }
        std::ostringstream ignored;
        ASSERT_EQ(cli::run(args, ignored, ignored), cli::kExitOk);
        const auto append = [&](const std::vector<int16_t>& from, double start, double seconds) {
            const auto a = from.begin() + static_cast<long>(start * kRate);
            stream_.insert(stream_.end(), a, a + static_cast<long>(seconds * kRate));
        };
        const std::vector<int16_t> silence(8 * kRate, 0);
        const std::vector<int16_t> other = testing::syntheticMusic(77, 12, kRate);
        const std::vector<int16_t> noise = testing::withNoise(std::vector<int16_t>(8 * kRate, 100), 0, 5);
        append(other, 0, 6);
        append(tracks_[0], 5.25, 12);  // 6-18 s, then silence
        append(silence, 0, 8);
        append(tracks_[2], 13.3, 10);  // 26-36 s, then other music
        append(other, 0, 12);
        append(tracks_[1], 2, 9);      // 48-57 s, then noise
        append(noise, 0, 8);
    }

    std::vector<nlohmann::json> monitor(const std::vector<int16_t>& stream, std::vector<std::string> extra) {
        const std::string path = dir_.file("stream.wav");
        audio::writeWavFile(path, stream, kRate);
        std::vector<std::string> args = {"monitor", "--db", db_, "--format", "json"};
        args.insert(args.end(), extra.begin(), extra.end());
        args.push_back(path);
        std::ostringstream out, err;
        EXPECT_EQ(cli::run(args, out, err), cli::kExitOk) << err.str();
        std::vector<nlohmann::json> events;
        std::istringstream lines(out.str());
        for (std::string line; std::getline(lines, line);) events.push_back(nlohmann::json::parse(line));
        return events;
    }

    testing::TempDir dir_;
    std::string db_ = dir_.file("index.db");
    std::vector<std::vector<int16_t>> tracks_;
    std::vector<int16_t> stream_;
    const double trueEnds_[3] = {18, 36, 57};
};

TEST_F(MonitorEnds, EndLinesComeSoonAfterTheMusicStopsWhateverFollows) {
    // Silence, other music and noise follow the three excerpts. The library
    // reports a record about 1.8 s after its frame, so an end cannot come
    // sooner than that; this synthetic music aligns sparsely and ends come
    // 3.5-3.9 s late (real music: 2.3 s median, eval/monitor_eval.py), where
    // waiting for the window to empty took 10 s.
    std::vector<nlohmann::json> ends;
    for (const auto& e : monitor(stream_, {})) if (e["event"] == "end") ends.push_back(e);
    ASSERT_EQ(ends.size(), 3u);
    for (size_t i = 0; i < 3; ++i) {
        SCOPED_TRACE("excerpt " + std::to_string(i));
        EXPECT_NEAR(ends[i]["stream_end"].get<double>(), trueEnds_[i], kBoundTolerance);
        EXPECT_LE(ends[i]["reported_at"].get<double>() - trueEnds_[i], 4.5);
    }
}

TEST_F(MonitorEnds, ReportsTheStretchesNothingWasRecognisedIn) {
    std::vector<std::pair<double, double>> unknown;
    for (const auto& e : monitor(stream_, {"--report-unknown", "4"}))
        if (e["event"] == "unknown") unknown.push_back({e["stream_start"], e["stream_end"]});
    // Before the first excerpt (6 s), the silence (8 s), the other music (12 s), the noise (8 s).
    const std::pair<double, double> expected[] = {{0, 6}, {18, 26}, {36, 48}, {57, 65}};
    ASSERT_EQ(unknown.size(), std::size(expected));
    for (size_t i = 0; i < unknown.size(); ++i) {
        EXPECT_NEAR(unknown[i].first, expected[i].first, kBoundTolerance) << i;
        EXPECT_NEAR(unknown[i].second, expected[i].second, kBoundTolerance) << i;
    }
}

TEST_F(MonitorEnds, SpeedSearchFollowsAStreamPlayedFaster) {
    // The whole stream 2% fast: pitch and tempo.
    const std::vector<int16_t> fast = audio::undoSpeedChange(stream_, kRate, 1 / 1.02);
    std::vector<nlohmann::json> ends;
    for (const auto& e : monitor(fast, {"--speed-search"})) if (e["event"] == "end") ends.push_back(e);
    ASSERT_EQ(ends.size(), 3u);
    for (size_t i = 0; i < 3; ++i) {
        SCOPED_TRACE("excerpt " + std::to_string(i));
        EXPECT_NEAR(ends[i]["speed"].get<double>(), 1.02, 0.006);
        EXPECT_NEAR(ends[i]["stream_end"].get<double>(), trueEnds_[i] / 1.02, kBoundTolerance);
    }
    EXPECT_EQ(ends[0]["path"], dir_.file("track1.wav"));
    EXPECT_EQ(ends[1]["path"], dir_.file("track3.wav"));
}

INSTANTIATE_TEST_SUITE_P(Stores, MonitorCli, ::testing::Bool(),
                         [](const ::testing::TestParamInfo<bool>& info) {
                             return info.param ? "Postgres" : "Sqlite";
                         });

}  // namespace
}  // namespace sonmark::index
