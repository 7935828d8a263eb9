// The index and identify commands end to end, through run() and the built
// tool, on small generated audio written as WAV files.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <nlohmann/json.hpp>
#include <memory>
#include <sstream>

#include "exit_codes.h"
#include "match_writer.h"
#include "postgres_test_database.h"
#include "cli_outcome.h"
#include "audio/speed_resample.h"
#include "synthetic_audio.h"
#include "temp_dir.h"
#include "audio/wav_file.h"

namespace sonmark::index {
namespace {

// Runs commands through sonmark(), which returns the exit status and both output streams, and
// checks the JSON, CSV or text that comes back. The fixture prepares three generated tracks and
// the address of a store but adds nothing to it, so each parameterised test first runs "index add"
// with the tracks it needs. Tests then cut clips out of the indexed tracks or write other audio
// beside them, and compare the reported track and offset with where the clip was cut. The
// interrupted add starts the built tool as a child process, because it has to be killed. The last
// test needs no store: it hands the match writers a prepared answer.
constexpr int kRate = 8000;
// Every excerpt has to end within this length; the latest one starts at 19.87 s and runs 10 s, to
// 29.87 s.
constexpr double kTrackSeconds = 30;

using testing::Outcome;
using testing::sonmark;

// The same table runs on each store: a SQLite file, and a database of the
// PostgreSQL server that scripts/with_postgres.sh provides (skipped without).
enum class Store { kSqlite, kPostgres };

// GoogleTest builds a new fixture object for each test and each store, so tracks added or removed
// in one test do not show in another. The members are filled in SetUp() and only read by the
// tests.
class IdentifyCli : public ::testing::TestWithParam<Store> {
protected:
    void SetUp() override {
        if (GetParam() == Store::kPostgres) {
            server_ = std::make_unique<testing::PostgresTestDatabase>();
            // GTEST_SKIP returns from SetUp() here, and GoogleTest then leaves out the test body,
            // so no test runs with tracks_, paths_ and db_ still empty.
            if (!server_->available()) GTEST_SKIP() << testing::kPostgresSkipMessage;
        }
        // Indices run one behind the seeds: seed 2 gives tracks_[1] and track2.wav. The tests make
        // their foreign music from seeds 50 and up, so it never repeats one of these tracks.
        for (uint32_t seed = 1; seed <= 3; ++seed) {
            tracks_.push_back(testing::syntheticMusic(seed, kTrackSeconds, kRate));
            paths_.push_back(dir_.file("track" + std::to_string(seed) + ".wav"));
            audio::writeWavFile(paths_.back(), tracks_.back(), kRate);
        }
        // Either form goes to --db unchanged, a server URI or a file path, so the tests need no
        // branch on the store.
        db_ = server_ ? server_->uri() : dir_.file("index.db");
    }

    // Writes `seconds` of one track from `start` on and returns the path. The range must lie
    // inside the track, since the iterators are not checked. The start is cut down to a whole
    // sample: 2.3456 s is 18764.8 samples and becomes 18764, far less than the offset tolerance of
    // the tests. An snrDb of 99 or more means no noise is added.
    std::string excerpt(size_t track, double start, double seconds, double snrDb, const std::string& name) {
        const auto& t = tracks_[track];
        const auto a = static_cast<long>(start * kRate);
        std::vector<int16_t> clip(t.begin() + a, t.begin() + a + static_cast<long>(seconds * kRate));
        if (snrDb < 99) clip = testing::withNoise(clip, snrDb, 3);
        const std::string path = dir_.file(name);
        audio::writeWavFile(path, clip, kRate);
        return path;
    }

    // Writes any samples as a clip. Despite the name it also serves for altered copies of indexed
    // tracks (noisy, or at another speed), so whether the clip should match is up to the caller.
    std::string stranger(const std::vector<int16_t>& samples, const std::string& name) {
        const std::string path = dir_.file(name);
        audio::writeWavFile(path, samples, kRate);
        return path;
    }

    // The identify answer of one clip as JSON.
    nlohmann::json identify(const std::string& clip, int expectedStatus) {
        const Outcome o = sonmark({"identify", "--db", db_, "--format", "json", clip});
        // EXPECT and not ASSERT, because ASSERT cannot be used in a function that returns a value.
        // After a wrong status parsing still goes ahead; output that is not JSON makes parse()
        // throw, which also fails the test.
        EXPECT_EQ(o.status, expectedStatus) << o.err;
        return nlohmann::json::parse(o.out);
    }

    // Null on SQLite. On PostgreSQL it is kept for the whole test, as db_ holds no more than its
    // URI.
    std::unique_ptr<testing::PostgresTestDatabase> server_;
    testing::TempDir dir_;
    std::vector<std::vector<int16_t>> tracks_;
    std::vector<std::string> paths_;
    std::string db_;
};

TEST_P(IdentifyCli, FindsTheTrackAndOffsetOrSaysNoMatch) {
    ASSERT_EQ(sonmark({"index", "add", "--db", db_, paths_[0], paths_[1], paths_[2]}).status, cli::kExitOk);
    // Building the table writes the clip files, so all of them exist before the loop starts; the
    // text check after the loop uses silence.wav again.
    const struct {
        std::string clip;
        int track;  // -1: must not match
        double offset;
    } cases[] = {
        {excerpt(0, 2.3456, 5, 99, "a.wav"), 0, 2.3456},
        {excerpt(1, 11.111, 10, 99, "b.wav"), 1, 11.111},
        {excerpt(2, 19.87, 10, 5, "c-noisy.wav"), 2, 19.87},
        {excerpt(0, 0.0, 5, 10, "d-noisy.wav"), 0, 0.0},
        {stranger(testing::syntheticMusic(50, 10, kRate), "other-music.wav"), -1, 0},
        {stranger(testing::withNoise(std::vector<int16_t>(80000, 0), 0, 9), "white-noise.wav"), -1, 0},
        {stranger(std::vector<int16_t>(40000, 0), "silence.wav"), -1, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.clip);
        // No match has an exit status of its own, apart from success and from failure, and still
        // prints a full JSON answer.
        const auto j = identify(c.clip, c.track < 0 ? cli::kExitNoMatch : cli::kExitOk);
        if (c.track < 0) {
            EXPECT_FALSE(j["match"].get<bool>());
            EXPECT_TRUE(j["candidates"].empty());
        } else {
            ASSERT_TRUE(j["match"].get<bool>());
            EXPECT_EQ(j["candidates"][0]["path"], paths_[static_cast<size_t>(c.track)]);
            // 0.07 s is 560 samples at 8000 per second. The offset counts from the start of the
            // track, so a clip cut at 11.111 s must report 11.041 to 11.181.
            EXPECT_NEAR(j["candidates"][0]["offset"].get<double>(), c.offset, 0.07);
        }
    }
    // Text output says "no match" in words.
    const Outcome text = sonmark({"identify", "--db", db_, dir_.file("silence.wav")});
    EXPECT_NE(text.out.find("no match"), std::string::npos) << text.out;
}

TEST_P(IdentifyCli, AClipTooShortToIdentifySaysSoInEveryFormat) {
    ASSERT_EQ(sonmark({"index", "add", "--db", db_, paths_[0], paths_[1], paths_[2]}).status, cli::kExitOk);
    // Clean audio of an indexed track, so only its length of 0.8 s (6400 samples) keeps it from
    // matching. The long clip below starts at the same 4.2 s to make length the one difference.
    const std::string shortClip = excerpt(1, 4.2, 0.8, 99, "short.wav");
    const auto j = identify(shortClip, cli::kExitNoMatch);
    EXPECT_TRUE(j["too_few_records"].get<bool>());
    EXPECT_FALSE(j["match"].get<bool>());
    EXPECT_GT(j["threshold"].get<int>(), 0);
    const auto full = identify(excerpt(1, 4.2, 10, 99, "long.wav"), cli::kExitOk);
    EXPECT_FALSE(full["too_few_records"].get<bool>());
    EXPECT_TRUE(full["alternatives"].empty());
    EXPECT_FALSE(full["ambiguous"].get<bool>());

    const Outcome text = sonmark({"identify", "--db", db_, shortClip});
    EXPECT_NE(text.out.find("no match"), std::string::npos) << text.out;
    EXPECT_NE(text.out.find("too few records"), std::string::npos) << text.out;
    // Both clips go into one run, so the output holds a row of each kind. The verified column is
    // last and empty here, which is why the expected rows end in a comma.
    const Outcome csv = sonmark({"identify", "--db", db_, "--format", "csv", shortClip, dir_.file("long.wav")});
    EXPECT_NE(csv.out.find(",kind,verified\n"), std::string::npos) << csv.out;
    EXPECT_NE(csv.out.find(",too few records,\n"), std::string::npos) << csv.out;
    EXPECT_NE(csv.out.find(",match,\n"), std::string::npos) << csv.out;
}

TEST_P(IdentifyCli, ATrackThatIdentifiesAsAnIndexedOneIsReportedSkippedOrAdded) {
    ASSERT_EQ(sonmark({"index", "add", "--db", db_, paths_[0], paths_[1]}).status, cli::kExitOk);
    // Another rendering of track 2: other samples (no content-hash match), same music.
    const std::string copy = stranger(testing::withNoise(tracks_[1], 30, 4), "copy.wav");
    // Each case starts from the same two tracks, because a stored copy is removed again at the end
    // of its round. The default mode stores the copy as "add" does, but its line says "duplicate"
    // and names the track it resembles.
    const struct {
        const char* mode;  // nullptr: the default
        const char* word;  // the line saying so
        bool stored;
    } cases[] = {{"skip", "skipped", false}, {"add", "added", true}, {nullptr, "duplicate", true}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.mode ? c.mode : "default");
        std::vector<std::string> args = {"index", "add", "--db", db_, copy};
        if (c.mode) args.insert(args.end(), {"--on-duplicate", c.mode});
        const Outcome o = sonmark(args);
        ASSERT_EQ(o.status, cli::kExitOk) << o.err;
        // The word must open a line and be followed by a tab: either the output starts with it or
        // it comes right after a line break. This way the same word inside a path or a message
        // does not count.
        EXPECT_EQ(o.out.rfind(std::string(c.word) + "\t", 0) == 0 || o.out.find("\n" + std::string(c.word) + "\t") != std::string::npos,
                  true)
            << o.out;
        EXPECT_EQ(o.out.find("identifies as track") != std::string::npos, std::string(c.word) != "added") << o.out;
        const Outcome list = sonmark({"index", "list", "--db", db_, "--format", "csv"});
        EXPECT_EQ(list.out.find(copy) != std::string::npos, c.stored) << list.out;
        if (c.stored) {
            ASSERT_EQ(sonmark({"index", "remove", "--db", db_, copy}).status, cli::kExitOk);
        }
    }
    // The loop leaves tracks 1 and 2 in the index. Adding the copy and track 3 makes four tracks
    // with one matching pair, so "index duplicates" must print exactly one line, with the paths of
    // track 2 and its copy.
    ASSERT_EQ(sonmark({"index", "add", "--db", db_, "--on-duplicate", "add", copy, paths_[2]}).status, cli::kExitOk);
    const Outcome pairs = sonmark({"index", "duplicates", "--db", db_});
    ASSERT_EQ(pairs.status, cli::kExitOk) << pairs.err;
    EXPECT_EQ(std::count(pairs.out.begin(), pairs.out.end(), '\n'), 1) << pairs.out;
    EXPECT_NE(pairs.out.find(paths_[1]), std::string::npos) << pairs.out;
    EXPECT_NE(pairs.out.find(copy), std::string::npos) << pairs.out;
}

TEST_P(IdentifyCli, ARemovedTrackNoLongerMatchesAndTheOthersStill) {
    ASSERT_EQ(sonmark({"index", "add", "--db", db_, paths_[0], paths_[1], paths_[2]}).status, cli::kExitOk);
    const std::string clip1 = excerpt(1, 7.7, 5, 99, "b.wav");
    const std::string clip2 = excerpt(2, 3.3, 5, 99, "c.wav");
    // Shows that the clip matches while its track is indexed; without this the missing match after
    // the removal would prove nothing.
    identify(clip1, cli::kExitOk);
    const Outcome removed = sonmark({"index", "remove", "--db", db_, paths_[1]});
    ASSERT_EQ(removed.status, cli::kExitOk) << removed.err;
    EXPECT_FALSE(identify(clip1, cli::kExitNoMatch)["match"].get<bool>());
    EXPECT_EQ(identify(clip2, cli::kExitOk)["candidates"][0]["path"], paths_[2]);
    // The path is no longer in the index, so a second removal counts as a failure and does not
    // pass silently.
    EXPECT_EQ(sonmark({"index", "remove", "--db", db_, paths_[1]}).status, cli::kExitSomeFailed);

    const Outcome list = sonmark({"index", "list", "--db", db_, "--format", "csv"});
    EXPECT_EQ(list.out.find(paths_[1]), std::string::npos);
    EXPECT_NE(list.out.find(paths_[2]), std::string::npos);
}

TEST_P(IdentifyCli, AddingTheSameAudioAgainIsSkipped) {
    ASSERT_EQ(sonmark({"index", "add", "--db", db_, paths_[0]}).status, cli::kExitOk);
    // Same samples under another path: the add has to recognise the audio itself, not the file
    // name.
    const std::string copy = dir_.file("copy.wav");
    audio::writeWavFile(copy, tracks_[0], kRate);
    // One run with a file to skip and one that does not exist. The skip is reported on the output
    // and the missing file on the error stream, so a bad file does not hide what happened to the
    // other.
    const Outcome again = sonmark({"index", "add", "--db", db_, copy, dir_.file("missing.wav")});
    EXPECT_EQ(again.status, cli::kExitSomeFailed);  // the missing file
    EXPECT_NE(again.out.find("skipped"), std::string::npos) << again.out;
    EXPECT_NE(again.err.find("missing.wav"), std::string::npos) << again.err;
    const Outcome stats = sonmark({"index", "stats", "--db", db_, "--format", "json"});
    EXPECT_EQ(nlohmann::json::parse(stats.out)["tracks"], 1);
}

TEST_P(IdentifyCli, AQueryAtAnotherRateIsRefused) {
    ASSERT_EQ(sonmark({"index", "add", "--db", db_, paths_[0]}).status, cli::kExitOk);
    const std::string clip = excerpt(0, 4, 5, 99, "a.wav");
    // The clip file itself is at 8000; --rate asks for 16000, which the index was not built at.
    // The refusal must name both rates and print nothing on the output that could be taken for an
    // answer.
    const Outcome o = sonmark({"identify", "--db", db_, "--rate", "16000", clip});
    EXPECT_EQ(o.status, cli::kExitSomeFailed);
    EXPECT_TRUE(o.out.empty());
    EXPECT_NE(o.err.find("8000"), std::string::npos) << o.err;
    EXPECT_NE(o.err.find("16000"), std::string::npos) << o.err;
    // Adding at another rate is refused the same way, and changes nothing.
    EXPECT_EQ(sonmark({"index", "add", "--db", db_, "--rate", "11025", paths_[1]}).status, cli::kExitSomeFailed);
    EXPECT_EQ(nlohmann::json::parse(sonmark({"index", "stats", "--db", db_, "--format", "json"}).out)["tracks"], 1);
    // At the index's own rate it answers.
    EXPECT_EQ(sonmark({"identify", "--db", db_, "--rate", "8000", clip}).status, cli::kExitOk);
}

TEST_P(IdentifyCli, AnInterruptedAddLeavesAnIndexThatOpensAndAnswers) {
    // Many tracks through the built tool, one job at a time; killed as soon
    // as the first track is reported stored.
    constexpr int kCopies = 8;
    // The first element is the tool's path, which execv needs; the rest are the arguments that
    // run() takes, and they are used again below without that first element.
    std::vector<std::string> args = {SONMARK_TOOL, "index", "add", "--db", db_, "--jobs", "1"};
    for (int copy = 0; copy < kCopies; ++copy) {
        const std::string path = dir_.file("long" + std::to_string(copy) + ".wav");
        audio::writeWavFile(path, testing::syntheticMusic(100 + static_cast<uint32_t>(copy), 30, kRate), kRate);
        args.push_back(path);
    }
    int pipeFds[2];
    ASSERT_EQ(pipe(pipeFds), 0);
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    // The child sends its standard output into the pipe and becomes the tool. If execv fails it
    // leaves through _exit, which skips the exit handlers and stream buffers copied from the test
    // process.
    if (child == 0) {
        dup2(pipeFds[1], STDOUT_FILENO);
        close(pipeFds[0]);
        std::vector<char*> argv;
        // These pointers lead into the strings of args, which must stay unchanged until execv; the
        // list has to end with a null pointer.
        for (auto& a : args) argv.push_back(a.data());
        argv.push_back(nullptr);
        execv(argv[0], argv.data());
        _exit(127);
    }
    // The parent must give up its own write end. While it stays open, read() would never report
    // the end of the pipe, and the loop below would hang if the tool quit without printing a line.
    close(pipeFds[1]);
    std::string seen;
    char buffer[256];
    // One read may bring part of a line or several lines, so reading goes on until a line break
    // has come, and the first line is cut out later.
    while (seen.find('\n') == std::string::npos) {
        const ssize_t n = read(pipeFds[0], buffer, sizeof buffer);
        if (n <= 0) break;
        seen.append(buffer, static_cast<size_t>(n));
    }
    // SIGKILL cannot be caught, so the tool gets no chance to tidy up or finish a write; the index
    // has to be usable just as it was left.
    kill(child, SIGKILL);
    int status = 0;
    waitpid(child, &status, 0);
    close(pipeFds[0]);
    // If the tool ended by itself before the signal came, nothing was interrupted and the test has
    // no result, so it stops here.
    ASSERT_TRUE(WIFSIGNALED(status)) << "the add finished before it was killed: " << seen;
    ASSERT_EQ(seen.rfind("added", 0), 0u) << seen;

    const Outcome stats = sonmark({"index", "stats", "--db", db_, "--format", "json"});
    ASSERT_EQ(stats.status, cli::kExitOk) << stats.err;
    const auto tracks = nlohmann::json::parse(stats.out)["tracks"].get<int>();
    EXPECT_GE(tracks, 1);
    EXPECT_LT(tracks, kCopies);
    // The stored track answers; adding again completes the rest.
    const std::string line = seen.substr(0, seen.find('\n'));
    // The path is the last tab-separated field of the line that reported the track stored.
    const std::string first = line.substr(line.rfind('\t') + 1);
    EXPECT_EQ(identify(first, cli::kExitOk)["match"], true);
    std::vector<std::string> again(args.begin() + 1, args.end());
    // Files stored before the kill are met a second time here. They must neither fail the run nor
    // be stored twice, so the count ends at exactly 8.
    EXPECT_EQ(sonmark(again).status, cli::kExitOk);
    EXPECT_EQ(nlohmann::json::parse(sonmark({"index", "stats", "--db", db_, "--format", "json"}).out)["tracks"], kCopies);
}

TEST_P(IdentifyCli, SpeedSearchFindsClipsPlayedFasterOrSlower) {
    ASSERT_EQ(sonmark({"index", "add", "--db", db_, paths_[0], paths_[1], paths_[2]}).status, cli::kExitOk);
    const struct {
        size_t track;
        double start, speed;
    } cases[] = {{0, 4.4, 0.98}, {1, 12.0, 1.02}, {2, 8.5, 1.0275}, {1, 3.0, 0.9725}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.speed);
        const auto& t = tracks_[c.track];
        const auto a = t.begin() + static_cast<long>(c.start * kRate);
        const std::vector<int16_t> original(a, a + 10 * kRate);
        // Played at `speed`: the same audio in 1/speed of the time.
        const std::string clip = stranger(audio::undoSpeedChange(original, kRate, 1 / c.speed), "fast.wav");
        // The plain search must fail on the same clip, so that the match below is owed to
        // --speed-search.
        EXPECT_FALSE(identify(clip, cli::kExitNoMatch)["match"].get<bool>());
        const Outcome o = sonmark({"identify", "--db", db_, "--format", "json", "--speed-search", clip});
        ASSERT_EQ(o.status, cli::kExitOk) << o.err;
        const auto j = nlohmann::json::parse(o.out);
        EXPECT_EQ(j["candidates"][0]["path"], paths_[c.track]);
        EXPECT_NEAR(j["candidates"][0]["offset"].get<double>(), c.start, 0.1);
        // The speed only has to be close: for 1.02 anything from 1.0174 to 1.0226 passes.
        EXPECT_NEAR(j["speed"].get<double>(), c.speed, 0.0026);
    }
    // Trying several speeds gives foreign music more chances to match by accident; it must still
    // be turned away.
    const std::string other = stranger(testing::syntheticMusic(51, 10, kRate), "other.wav");
    const Outcome o = sonmark({"identify", "--db", db_, "--speed-search", other});
    EXPECT_EQ(o.status, cli::kExitNoMatch) << o.out;
}

TEST_P(IdentifyCli, MorePhasesLeaveClearAnswersAndRaiseThoseNearTheThreshold) {
    ASSERT_EQ(sonmark({"index", "add", "--db", db_, paths_[0], paths_[1], paths_[2]}).status, cli::kExitOk);
    const auto answer = [&](const std::string& clip, bool morePhases) {
        std::vector<std::string> args{"identify", "--db", db_, "--format", "json", clip};
        if (morePhases) args.push_back("--more-phases");
        const Outcome o = sonmark(args);
        EXPECT_TRUE(o.status == cli::kExitOk || o.status == cli::kExitNoMatch) << o.err;
        return nlohmann::json::parse(o.out);
    };
    // A clear answer and a stranger's: the first phase decides, nothing changes.
    for (const std::string& clip : {excerpt(1, 7.77, 10, 99, "clear.wav"),
                                    stranger(testing::syntheticMusic(52, 10, kRate), "stranger.wav")}) {
        SCOPED_TRACE(clip);
        // Compares the whole JSON answers, so every field has to be equal, not just the track and
        // the score.
        EXPECT_EQ(answer(clip, true), answer(clip, false));
    }
    // Short clips in heavy noise (-9 to -15 dB): those whose first answer
    // lies near the threshold gain records and score on the shifted grids,
    // with the same track and offset.
    int near = 0;
    // Three clips of 3 s: track index 0 from 7.6 s at -9 dB, 1 from 9.7 s at -12 dB, and 2 from
    // 11.8 s at -15 dB.
    for (int k = 3; k <= 5; ++k) {
        const double start = 1.3 + 2.1 * k, snr = -3.0 * k;
        const std::string clip = excerpt(static_cast<size_t>(k % 3), start, 3, snr, "near.wav");
        const auto one = answer(clip, false);
        const int best = one["best_score"].get<int>(), threshold = one["threshold"].get<int>();
        // Leaves out clips whose first score is too far from the threshold on either side. With a
        // threshold of 51, for example, a score of 29 gives 49.3 and is skipped, while 31 gives
        // 52.7 and is kept.
        if (best * 1.7 < threshold || best >= 72) continue;
        ++near;
        SCOPED_TRACE(::testing::Message() << "start " << start << " snr " << snr << " best " << best);
        const auto more = answer(clip, true);
        EXPECT_GT(more["query_records"].get<int>(), one["query_records"].get<int>());
        EXPECT_GE(more["best_score"].get<int>(), best);
        // Without a candidate in the first answer there is no track or offset to compare, and the
        // second answer may or may not have one.
        if (!one["candidates"].empty()) {
            ASSERT_FALSE(more["candidates"].empty());
            EXPECT_EQ(more["candidates"][0]["path"], one["candidates"][0]["path"]);
            EXPECT_NEAR(more["candidates"][0]["offset"].get<double>(), one["candidates"][0]["offset"].get<double>(),
                        0.07);
        }
    }
    // Clips outside the range are passed over without a check, so this makes sure that at least
    // two of the three were really tested.
    EXPECT_GE(near, 2) << "clips near the threshold";
}

// The fields of each line of CSV text without quoted fields.
std::vector<std::vector<std::string>> csvRows(const std::string& text) {
    std::vector<std::vector<std::string>> rows;
    std::istringstream lines(text);
    for (std::string line; std::getline(lines, line);) {
        rows.emplace_back();
        std::istringstream fields(line);
        for (std::string field; std::getline(fields, field, ',');) rows.back().push_back(field);
        // getline gives no field after a final comma, so "a,b," would come out as two fields.
        // Adding the empty third keeps the column count right for rows whose last column is empty.
        if (!line.empty() && line.back() == ',') rows.back().emplace_back();
    }
    return rows;
}

TEST_P(IdentifyCli, EveryFormatNamesTheTrackAndShowsWhatWasAskedFor) {
    ASSERT_EQ(sonmark({"index", "add", "--db", db_, paths_[0], paths_[1], paths_[2]}).status, cli::kExitOk);
    const std::string clip = excerpt(1, 6.5, 6, 99, "b.wav");
    // The id from the JSON answer is the reference that the CSV and text outputs are compared
    // with.
    const int id = identify(clip, cli::kExitOk)["candidates"][0]["track"].get<int>();
    const std::string header =
        "clip,rank,track,title,artist,path,offset,score,confidence,error,speed,cpu_ms,match_ms,kind,verified";
    const struct {
        std::vector<std::string> options;
        std::string speed;    // the CSV's speed field
        bool timing;          // cpu_ms and match_ms filled in
    } cases[] = {
        {{}, "", false},
        {{"--timing"}, "", true},
        {{"--speed-search"}, "1.0000", false},
        {{"--speed-search", "--timing"}, "1.0000", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(::testing::PrintToString(c.options));
        std::vector<std::string> args{"identify", "--db", db_, "--format", "csv", clip};
        args.insert(args.end(), c.options.begin(), c.options.end());
        const Outcome o = sonmark(args);
        ASSERT_EQ(o.status, cli::kExitOk) << o.err;
        const auto rows = csvRows(o.out);
        // ASSERT, since the lines below index into the second row and its 15 columns and must not
        // run if they are absent.
        ASSERT_EQ(rows.size(), 2u) << o.out;
        EXPECT_EQ(o.out.substr(0, o.out.find('\n')), header);
        ASSERT_EQ(rows[1].size(), 15u) << o.out;
        EXPECT_EQ(rows[1][2], std::to_string(id));
        EXPECT_EQ(rows[1][13], "match");
        EXPECT_EQ(rows[1][10], c.speed);
        for (const size_t column : {11u, 12u}) {
            // Without --timing the two columns are still there but empty, so the positions of the
            // columns after them do not move.
            EXPECT_EQ(rows[1][column].empty(), !c.timing) << o.out;
            if (c.timing) {
                EXPECT_GE(std::stod(rows[1][column]), 0.0);
            }
        }
    }
    // Text names the track by the id `index remove` takes and by its path.
    const Outcome text = sonmark({"identify", "--db", db_, clip});
    EXPECT_NE(text.out.find("\t#" + std::to_string(id) + " " + paths_[1] + "\t"), std::string::npos) << text.out;

    // Counts in CSV are plain numbers, however large.
    const Outcome stats = sonmark({"index", "stats", "--db", db_, "--format", "csv"});
    const auto statsRows = csvRows(stats.out);
    ASSERT_EQ(statsRows.size(), 2u) << stats.out;
    // Digits and points only: a thousands separator or an exponent such as 1e+06 would fail.
    for (const std::string& field : statsRows[1])
        EXPECT_EQ(field.find_first_not_of("0123456789."), std::string::npos) << stats.out;

    // Adding at another rate says so in words that fit adding.
    const Outcome add = sonmark({"index", "add", "--db", db_, "--rate", "11025", paths_[0]});
    EXPECT_EQ(add.status, cli::kExitSomeFailed);
    EXPECT_NE(add.err.find("built at 8000 samples per second, not at the 11025 asked for"), std::string::npos)
        << add.err;
    EXPECT_EQ(add.err.find("query"), std::string::npos) << add.err;
}

// Both stores are always listed; whether PostgreSQL can be used is decided in SetUp() when the
// test runs. The names show up in the test names in place of plain numbers.
INSTANTIATE_TEST_SUITE_P(Stores, IdentifyCli, ::testing::Values(Store::kSqlite, Store::kPostgres),
                         [](const ::testing::TestParamInfo<Store>& info) {
                             return info.param == Store::kSqlite ? "Sqlite" : "Postgres";
                         });

TEST(IdentifyText, ShowsShortTagsBesideTheIdAndPath) {
    const std::string many = "Alpha Beta; Gamma Delta; Epsilon Zeta; Eta Theta; Iota Kappa; Lambda Mu";  // 72
    std::string accents;
    // Each of these letters takes two bytes in UTF-8, so the string has 45 characters in 90 bytes.
    // The expected text keeps 80 bytes, which is 40 characters: the limit counts characters, and a
    // cut at 40 bytes would show only 20 of them.
    for (int i = 0; i < 45; ++i) accents += "\u00e9";
    const struct {
        std::string artist, title, shown;
    } cases[] = {
        {"", "", "#7 /music/x.flac"},
        {"", "Song", "#7 /music/x.flac (Song)"},
        {"Band", "Song", "#7 /music/x.flac (Band - Song)"},
        {many, "Song", "#7 /music/x.flac (" + many.substr(0, 40) + "\u2026 - Song)"},
        {"Band", accents, "#7 /music/x.flac (Band - " + accents.substr(0, 80) + "\u2026)"},
    };
    for (const auto& c : cases) {
        cli::ClipAnswer answer;
        answer.clip = "q.wav";
        index::MatchCandidate match;
        // The match and the entry in answer.tracks carry the same id, 7, which ties the candidate
        // to its path and tags.
        match.track = 7;
        answer.result.matches.push_back(match);
        answer.tracks.push_back({7, {.path = "/music/x.flac", .title = c.title, .artist = c.artist}, 0});
        std::ostringstream text, csv;
        cli::makeMatchWriter("text", text)->write(answer);
        // Compares only the start of the line, up to the word before the offset; the other fields
        // of the match keep their defaults and are not checked.
        EXPECT_EQ(text.str().rfind("q.wav\t" + c.shown + "\tat ", 0), 0u) << text.str();
        // CSV keeps the tags whole.
        cli::makeMatchWriter("csv", csv)->write(answer);
        EXPECT_NE(csv.str().find(",\"" + c.artist + "\","), std::string::npos) << csv.str();
    }
}

}  // namespace
}  // namespace sonmark::index
