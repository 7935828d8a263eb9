/*
 * Prints the contents and totals of an index, and removes tracks from it. Listing and totals open
 * the store read-only, write in the format asked for (json, csv, or text for any other value) and
 * finish by checking that the output was really written. Removal opens the store for writing and
 * handles each name separately, so one bad name does not stop the rest; its status remembers any
 * failure.
 */
#include "index_report.h"

#include <charconv>
#include <cstdio>
#include <nlohmann/json.hpp>

#include "csv_field.h"
#include "exit_codes.h"
#include "index_add.h"
#include "text_field.h"
#include "index_store_open.h"
#include "index/track_path.h"

namespace sonmark::cli {
namespace {

// Returns null once the reason has been printed, so callers only have to return the failure
// status. Only store errors are turned into a message; other exceptions pass through.
std::unique_ptr<index::FingerprintStore> openOrComplain(const std::string& db, const CommandIo& io,
                                                        bool readOnly) {
    try {
        return openIndex({.path = db, .readOnly = readOnly});
    } catch (const index::StoreError& e) {
        io.err << "sonmark: " << e.what() << '\n';
        return nullptr;
    }
}

// Minutes and seconds; a duration no clock shows (damaged, or absurd) in
// seconds as stored, rather than an overflowed count.
std::string clock(double seconds) {
    char text[40];
    // Written as a negated range so that NaN, which fails every comparison, also takes this
    // branch. The upper bound keeps the cast to long long below within range.
    if (!(seconds >= 0 && seconds < 1e12)) {
        std::snprintf(text, sizeof text, "%.6g s", seconds);
        return text;
    }
    // Rounds to the nearest second before splitting, so 59.6 gives 1:00 and not 0:60. Minutes are
    // not carried into hours: 3725 seconds print as 62:05.
    const auto s = static_cast<long long>(seconds + 0.5);
    std::snprintf(text, sizeof text, "%lld:%02lld", s / 60, s % 60);
    return text;
}

// The status of a command whose whole output is written: a failed write
// (a full disk, a closed pipe) is an error, not a success.
int finishOutput(const CommandIo& io) {
    // Output may still sit in the stream's buffer, so the stream's state tells of a failed write
    // only after the flush.
    io.out.flush();
    if (io.out) return kExitOk;
    io.err << "sonmark: cannot write to standard output\n";
    return kExitSomeFailed;
}

}  // namespace

nlohmann::json trackJson(const index::TrackInfo& t) {
    return {{"id", t.id},
            {"duration", t.meta.durationSeconds},
            {"records", t.recordCount},
            {"title", t.meta.title},
            {"artist", t.meta.artist},
            {"path", t.meta.path}};
}

// An index without audio reports 0 bytes per hour instead of dividing by zero. With 7200 seconds
// and 50,000,000 bytes the figure is 25,000,000.
nlohmann::json statsJson(const index::StoreStats& s, const index::IndexSettings& settings) {
    const double hours = s.seconds / 3600;
    return {{"tracks", s.tracks},
            {"hours", hours},
            {"records", s.records},
            {"bytes", s.bytes},
            {"bytes_per_hour", hours > 0 ? static_cast<double>(s.bytes) / hours : 0},
            {"rate", settings.sampleRate},
            {"format_version", settings.formatVersion}};
}

int runIndexList(const std::string& db, const std::string& format, const CommandIo& io) {
    const auto store = openOrComplain(db, io, true);
    if (!store) return kExitSomeFailed;
    if (format == "csv") io.out << "id,duration,records,title,artist,path\n";
    for (const index::TrackInfo& t : store->tracks()) {
        if (format == "json") {
            // One object per line. Titles and paths may hold bytes that are not UTF-8, on which a
            // plain dump would throw; the replace handler substitutes them and keeps the listing
            // going.
            io.out << trackJson(t).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) << '\n';
        } else if (format == "csv") {
            char duration[64];
            std::snprintf(duration, sizeof duration, "%.3f", t.meta.durationSeconds);
            io.out << t.id << ',' << duration << ',' << t.recordCount << ',' << csvField(t.meta.title)
                   << ',' << csvField(t.meta.artist) << ',' << csvField(t.meta.path) << '\n';
        } else {
            // An empty title or artist prints as a dash, so that its column is still visibly
            // filled.
            io.out << t.id << '\t' << clock(t.meta.durationSeconds) << '\t' << t.recordCount << '\t'
                   << (t.meta.title.empty() ? "-" : textField(t.meta.title)) << '\t'
                   << (t.meta.artist.empty() ? "-" : textField(t.meta.artist)) << '\t' << textField(t.meta.path)
                   << '\n';
        }
    }
    return finishOutput(io);
}

int runIndexStats(const std::string& db, const std::string& format, const CommandIo& io) {
    const auto store = openOrComplain(db, io, true);
    if (!store) return kExitSomeFailed;
    const index::StoreStats s = store->stats();
    // Checked before anything is printed: without a known size, both the bytes and the bytes per
    // hour would be wrong.
    if (!s.sizeUnknown.empty()) {
        io.err << "sonmark: cannot count the size of the index: " << s.sizeUnknown << '\n';
        return kExitSomeFailed;
    }
    const index::IndexSettings settings = store->settings();
    const double hours = s.seconds / 3600;
    const double bytesPerHour = hours > 0 ? static_cast<double>(s.bytes) / hours : 0;
    if (format == "json") {
        // No replacement handler is needed here, since the object holds only numbers under fixed
        // keys.
        io.out << statsJson(s, settings).dump() << '\n';
    } else if (format == "csv") {
        // Plain decimals: a stream's default format would write 1.87539e+06.
        char text[256];
        std::snprintf(text, sizeof text, "%lld,%.6f,%lld,%lld,%.0f,%d,%d\n", static_cast<long long>(s.tracks), hours,
                      static_cast<long long>(s.records), static_cast<long long>(s.bytes), bytesPerHour,
                      settings.sampleRate, settings.formatVersion);
        io.out << "tracks,hours,records,bytes,bytes_per_hour,rate,format_version\n" << text;
    } else {
        char text[512];
        std::snprintf(text, sizeof text,
                      "tracks          %lld\n"
                      "audio           %.2f h\n"
                      "records         %lld\n"
                      "size            %.2f MB\n"
                      "size per hour   %.2f MB\n"
                      "rate            %d samples per second\n"
                      "format version  %d\n",
                      static_cast<long long>(s.tracks), hours, static_cast<long long>(s.records),
                      static_cast<double>(s.bytes) / 1e6, bytesPerHour / 1e6, settings.sampleRate,
                      settings.formatVersion);
        io.out << text;
    }
    return finishOutput(io);
}

int runIndexRemove(const std::string& db, const std::vector<std::string>& tracks, const CommandIo& io) {
    // The loop below detects lost output by testing the stream, and goes on removing; for that the
    // process has to survive a write to a closed pipe.
    ignoreClosedOutput();
    const auto store = openOrComplain(db, io, false);
    if (!store) return kExitSomeFailed;
    int status = kExitOk;
    bool outputLost = false;
    const std::string name = indexDisplayName(db);
    // Taken once, before any removal. The pointers in found point into this list, so it must stay
    // unchanged while the loop runs. A track named twice is found here both times, and the result
    // of removeTrack decides the second time.
    const auto all = store->tracks();
    for (const std::string& typed : tracks) {
        // A number is a track id; anything else a path, resolved as `add`
        // resolved it. A path several tracks were added from is refused:
        // their ids tell them apart.
        std::vector<const index::TrackInfo*> found;
        int64_t id = 0;
        const auto [end, ec] = std::from_chars(typed.data(), typed.data() + typed.size(), id);
        // The whole word must parse as a number. 12 is an id, while 12.mp3 stops at the dot and
        // counts as a path, as do an empty word and a number too large for 64 bits. A file named
        // just 12 is therefore taken for an id.
        const bool isId = ec == std::errc() && end == typed.data() + typed.size();
        const std::string resolved = index::storedTrackPath(typed);
        // A path matches in its resolved form or exactly as typed, so a path copied from the
        // listing works even if resolving would change it.
        for (const auto& t : all)
            if (isId ? t.id == id : (t.meta.path == resolved || t.meta.path == typed)) found.push_back(&t);
        if (found.size() > 1) {
            std::string ids;
            for (const auto* t : found) ids += (ids.empty() ? "" : ", ") + std::to_string(t->id);
            io.err << "sonmark: " << name << ": " << textField(typed) << " names " << found.size() << " tracks (ids " << ids
                   << "); nothing removed, remove them by id\n";
            status = kExitSomeFailed;
            continue;
        }
        // The order matters: removeTrack runs only once a single track has been found. If it
        // returns false, the message is the same as for an unknown name.
        if (found.empty() || !store->removeTrack(found.front()->id)) {
            io.err << "sonmark: " << name << ": no track " << textField(typed) << '\n';
            status = kExitSomeFailed;
            continue;
        }
        // Each line as soon as its track is gone, so that after an
        // interruption the lines name exactly the tracks removed.
        if (!outputLost) {
            io.out << "removed\t" << found.front()->id << '\t' << textField(found.front()->meta.path) << '\n';
            io.out.flush();
            if (!io.out) {
                // Set once, so the message appears a single time and later removals skip the
                // listing. The status stays failed even if every removal succeeds.
                outputLost = true;
                status = kExitSomeFailed;
                io.err << "sonmark: cannot write to standard output; removing the remaining tracks without listing "
                          "them\n";
            }
        }
    }
    return status;
}

}  // namespace sonmark::cli
