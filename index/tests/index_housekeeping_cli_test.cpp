// `index add` over directories and lists, in input order, skipping
// unchanged files before decoding; `index remove` and `index compact`
// shrinking the index; `index upgrade` of an index file of the old layout.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "audio/wav_file.h"
#include "exit_codes.h"
#include "index/sqlite_store.h"
#include "index/landmark_collector.h"
#include "cli_outcome.h"
#include "store_test_support.h"
#include "synthetic_audio.h"
#include "temp_dir.h"

namespace sonmark::index {
namespace {

namespace fs = std::filesystem;
constexpr int kRate = 8000;

using testing::Outcome;
using testing::sonmark;

// The (status, id, file) of each line of an add, in order.
std::vector<std::vector<std::string>> lines(const std::string& out) {
    std::vector<std::vector<std::string>> rows;
    std::istringstream in(out);
    for (std::string line; std::getline(in, line);) {
        std::vector<std::string> fields;
        std::istringstream f(line);
        for (std::string field; std::getline(f, field, '\t');) fields.push_back(field);
        rows.push_back(fields);
    }
    return rows;
}

class IndexHousekeeping : public ::testing::Test {
protected:
    void SetUp() override {
        // Lengths chosen so that later inputs finish first with many jobs.
        fs::create_directories(dir_.file("music/b/deeper"));
        const std::vector<std::pair<std::string, double>> files = {
            {"music/a.wav", 40}, {"music/b/c.wav", 4}, {"music/b/deeper/d.wav", 4}, {"music/e.wav", 4}};
        uint32_t seed = 1;
        for (const auto& [name, seconds] : files) {
            audio::writeWavFile(dir_.file(name), testing::syntheticMusic(seed++, seconds, kRate), kRate);
            paths_.push_back(dir_.file(name));
        }
        std::ofstream(dir_.file("music/cover.jpg")) << "not audio";
        std::ofstream(dir_.file("music/notes.txt")) << "not audio either";
        db_ = dir_.file("index");
    }
    testing::TempDir dir_;
    std::vector<std::string> paths_;  // in the order a walk of music/ gives them
    std::string db_;
};

TEST_F(IndexHousekeeping, ADirectoryIsWalkedAndIdsFollowTheInputOrder) {
    const Outcome r = sonmark({"index", "add", "--db", db_, "--jobs", "4", dir_.file("music")});
    ASSERT_EQ(r.status, cli::kExitOk) << r.err;
    const auto rows = lines(r.out);
    ASSERT_EQ(rows.size(), paths_.size()) << r.out;
    for (size_t i = 0; i < rows.size(); ++i) {
        EXPECT_EQ(rows[i][0], "added");
        EXPECT_EQ(rows[i][1], std::to_string(i + 1));
        EXPECT_EQ(rows[i][2], paths_[i]);
    }
}

TEST_F(IndexHousekeeping, AListFromAFileAddsItsFilesAndDirectories) {
    const std::string list = dir_.file("list.txt");
    std::ofstream(list) << paths_[3] << "\r\n\n" << dir_.file("music/b") << "\n";
    const Outcome r = sonmark({"index", "add", "--db", db_, "--files-from", list, paths_[0]});
    ASSERT_EQ(r.status, cli::kExitOk) << r.err;
    const auto rows = lines(r.out);
    ASSERT_EQ(rows.size(), 4u) << r.out;
    EXPECT_EQ(rows[0][2], paths_[0]);
    EXPECT_EQ(rows[1][2], paths_[3]);
    EXPECT_EQ(rows[2][2], paths_[1]);
    EXPECT_EQ(rows[3][2], paths_[2]);
    const Outcome missing = sonmark({"index", "add", "--db", db_, "--files-from", dir_.file("absent.txt")});
    EXPECT_EQ(missing.status, cli::kExitSomeFailed);
    EXPECT_NE(missing.err.find("absent.txt"), std::string::npos) << missing.err;
}

// An unchanged file is not even decoded: here its bytes are spoilt behind
// an unchanged size and time, and it is still skipped; a touched file is
// decoded again (and found to be known content).
TEST_F(IndexHousekeeping, UnchangedFilesAreSkippedBeforeDecoding) {
    ASSERT_EQ(sonmark({"index", "add", "--db", db_, paths_[1], paths_[2]}).status, cli::kExitOk);
    struct stat before {};
    ASSERT_EQ(stat(paths_[1].c_str(), &before), 0);
    {
        std::fstream f(paths_[1], std::ios::in | std::ios::out | std::ios::binary);
        f.write("RIFX", 4);  // no longer a file any decoder reads
    }
    const timespec times[2] = {before.st_atim, before.st_mtim};
    ASSERT_EQ(utimensat(AT_FDCWD, paths_[1].c_str(), times, 0), 0);
    ASSERT_EQ(utimensat(AT_FDCWD, paths_[2].c_str(), nullptr, 0), 0);  // touched: now

    const Outcome r = sonmark({"index", "add", "--db", db_, paths_[1], paths_[2]});
    EXPECT_EQ(r.status, cli::kExitOk) << r.err;
    const auto rows = lines(r.out);
    ASSERT_EQ(rows.size(), 2u) << r.out;
    EXPECT_EQ(rows[0][0], "skipped");
    EXPECT_EQ(rows[0][3], "(unchanged)");
    EXPECT_EQ(rows[1][0], "skipped");
    EXPECT_EQ(rows[1][3], "(already indexed)");
}

TEST_F(IndexHousekeeping, RemovingAndCompactingShrinkTheIndex) {
    ASSERT_EQ(sonmark({"index", "add", "--db", db_, dir_.file("music")}).status, cli::kExitOk);
    // The records' space: the segment files (the catalogue keeps a few
    // pages whatever it holds).
    const auto bytes = [&] {
        uintmax_t total = 0;
        for (const auto& e : fs::directory_iterator(db_))
            if (e.path().extension() == ".seg") total += e.file_size();
        return total;
    };
    const uintmax_t full = bytes();
    ASSERT_EQ(sonmark({"index", "remove", "--db", db_, "1"}).status, cli::kExitOk);
    const Outcome c = sonmark({"index", "compact", "--db", db_});
    EXPECT_EQ(c.status, cli::kExitOk) << c.err;
    // Track 1 held most of the records.
    EXPECT_LT(bytes(), full / 2);
    const Outcome list = sonmark({"index", "list", "--db", db_});
    EXPECT_EQ(list.out.find(paths_[0]), std::string::npos);
}

TEST_F(IndexHousekeeping, AnOldIndexFileIsRefusedWithTheWayForwardAndUpgraded) {
    const std::string old = dir_.file("old.db");
    {
        auto store = openSqliteStore(old, {.createAtRate = kRate});
        store->addTrack({paths_[1], "", "", 4, 7}, collectLandmarks(testing::syntheticMusic(2, 4, kRate)));
    }
    const std::string clip = paths_[1];
    const Outcome refused = sonmark({"identify", "--db", old, clip});
    EXPECT_EQ(refused.status, cli::kExitSomeFailed);
    EXPECT_NE(refused.err.find("sonmark index upgrade --db " + old), std::string::npos) << refused.err;

    const Outcome up = sonmark({"index", "upgrade", "--db", old});
    ASSERT_EQ(up.status, cli::kExitOk) << up.err;
    EXPECT_TRUE(fs::is_directory(old));
    EXPECT_TRUE(fs::is_regular_file(old + ".single-file"));
    const Outcome found = sonmark({"identify", "--db", old, clip});
    EXPECT_EQ(found.status, cli::kExitOk) << found.err;
    EXPECT_NE(found.out.find(paths_[1]), std::string::npos) << found.out;
}

}  // namespace
}  // namespace sonmark::index
