// Converts an index of the single-file layout into the segment layout in
// place: the file is kept beside the new index directory until the user
// removes it.
#ifndef SONMARK_INDEX_INDEX_UPGRADE_H
#define SONMARK_INDEX_INDEX_UPGRADE_H

#include <cstdint>
#include <functional>
#include <string>

namespace sonmark::index {

struct UpgradeResult {
    int64_t tracks = 0;
    int64_t records = 0;
    std::string keptAs;  // where the single-file index now lies
};

// Reads every track and record of the single-file index at path, writes
// them with the same ids into a new index directory, and puts that
// directory at path, the old file at path + ".single-file". Nothing changes
// at path until the new index is complete and synced. Throws StoreError.
UpgradeResult upgradeSingleFileIndex(const std::string &path);

} // namespace sonmark::index

#endif
