// A writer killed while it creates an index, at the moment a rollback
// journal is hot: the new file's first page is written (the switch to
// write-ahead logging) and the journal not yet deleted. The next reader
// must see no index yet, and the next writer must make one.
#include "index/segment_store.h"
#include "index/sqlite_store.h"
#include "store_test_support.h"
#include "temp_dir.h"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace sonmark::index {
namespace {

using testing::TempDir;

constexpr int kRate = 8000;

// The default file system of SQLite, except that deleting a journal kills
// the process first, as SIGKILL would at that instant.
sqlite3_vfs *realVfs = nullptr;
sqlite3_vfs dyingVfs;

int deleteOrDie(sqlite3_vfs *, const char *name, int syncDirectory)
{
    if (std::string_view(name).ends_with("-journal"))
        raise(SIGKILL);
    return realVfs->xDelete(realVfs, name, syncDirectory);
}

// Runs open in a child process whose SQLite dies at its first journal
// deletion; true when it died there.
bool killedAtJournalDeletion(const std::function<void()> &open)
{
    const pid_t child = fork();
    if (child == 0) {
        realVfs = sqlite3_vfs_find(nullptr);
        dyingVfs = *realVfs;
        dyingVfs.zName = "dying-at-journal-deletion";
        dyingVfs.xDelete = deleteOrDie;
        sqlite3_vfs_register(&dyingVfs, 1);
        try {
            open();
        } catch (...) {
        }
        _exit(0);
    }
    int status = 0;
    return child > 0 && waitpid(child, &status, 0) == child && WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL;
}

struct StoreKind {
    const char *name;
    const char *location;  // in a fresh directory
    const char *catalogue; // the SQLite file, relative to location
    std::function<std::unique_ptr<FingerprintStore>(const std::string &, bool readOnly)> open;
};

TEST(InterruptedCreation, AReaderSeesNoIndexYetAndTheNextAddMakesOne)
{
    const StoreKind kinds[] = {
        {"index directory", "index", "/catalogue.sqlite",
         [](const std::string &at, bool readOnly) {
             return openSegmentStore(at, {.createAtRate = readOnly ? 0 : kRate, .readOnly = readOnly});
         }},
        {"single-file index", "index.db", "",
         [](const std::string &at, bool readOnly) {
             return openSqliteStore(at, {.createAtRate = readOnly ? 0 : kRate, .readOnly = readOnly});
         }},
    };
    for (const StoreKind &kind : kinds) {
        SCOPED_TRACE(kind.name);
        TempDir dir;
        const std::string at = dir.file(kind.location);
        const std::string journal = at + kind.catalogue + "-journal";
        ASSERT_TRUE(killedAtJournalDeletion([&] { kind.open(at, false); }))
            << "creating an index no longer goes through a rollback journal; this test shows nothing";
        ASSERT_TRUE(std::filesystem::exists(journal));

        // Before: "attempt to write a readonly database", until an add ran.
        EXPECT_THROW(kind.open(at, true), NoIndexError);
        EXPECT_THROW(kind.open(at, true), NoIndexError);

        const std::vector<Landmark> records = {{10, 0x12345}, {11, 0x23456}, {40, 0x12345}};
        ASSERT_TRUE(kind.open(at, false)->addTrack(testing::metaFor("a.wav", 7), records).added);
        auto reader = kind.open(at, true);
        ASSERT_EQ(reader->tracks().size(), 1u);
        EXPECT_EQ(testing::lookupAll(*reader, records).size(), records.size());
        EXPECT_FALSE(std::filesystem::exists(journal));
    }
}

} // namespace
} // namespace sonmark::index
