// A fresh directory under $TMPDIR for one test, removed afterwards.
#ifndef SONMARK_INDEX_TESTS_TEMP_DIR_H
#define SONMARK_INDEX_TESTS_TEMP_DIR_H

#include <stdlib.h>
#include <filesystem>
#include <stdexcept>
#include <string>

namespace sonmark::index::testing {

// Ties a uniquely named directory to the object's lifetime; copying is deleted because two owners
// would both remove it.
class TempDir {
public:
    TempDir()
    {
        // temp_directory_path() honours $TMPDIR.
        std::string pattern = (std::filesystem::temp_directory_path() / "sonmark-index-XXXXXX").string();
        // mkdtemp replaces the X's in place, so pattern holds the real name only after this call.
        if (!mkdtemp(pattern.data()))
            throw std::runtime_error("mkdtemp failed");
        path_ = pattern;
    }
    ~TempDir()
    {
        // With an error code, a failed removal is ignored instead of throwing from the destructor.
        std::error_code ec;
        std::filesystem::remove_all(path_, ec);
    }
    TempDir(const TempDir &) = delete;
    TempDir &operator=(const TempDir &) = delete;
    // Only joins the path; nothing is created.
    std::string file(const std::string &name) const { return (path_ / name).string(); }

private:
    std::filesystem::path path_;
};

} // namespace sonmark::index::testing

#endif
