#include "index_report.h"

#include <charconv>
#include <cstdio>
#include <nlohmann/json.hpp>

#include "csv_field.h"
#include "exit_codes.h"
#include "text_field.h"
#include "index_store_open.h"

namespace sonmark::cli {
namespace {

std::unique_ptr<index::FingerprintStore> openOrComplain(const std::string& db, const CommandIo& io) {
    try {
        return openIndex({.path = db});
    } catch (const index::StoreError& e) {
        io.err << "sonmark: " << e.what() << '\n';
        return nullptr;
    }
}

// Minutes and seconds; a duration no clock shows (damaged, or absurd) in
// seconds as stored, rather than an overflowed count.
std::string clock(double seconds) {
    char text[40];
    if (!(seconds >= 0 && seconds < 1e12)) {
        std::snprintf(text, sizeof text, "%.6g s", seconds);
        return text;
    }
    const auto s = static_cast<long long>(seconds + 0.5);
    std::snprintf(text, sizeof text, "%lld:%02lld", s / 60, s % 60);
    return text;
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
    const auto store = openOrComplain(db, io);
    if (!store) return kExitSomeFailed;
    if (format == "csv") io.out << "id,duration,records,title,artist,path\n";
    for (const index::TrackInfo& t : store->tracks()) {
        if (format == "json") {
            io.out << trackJson(t).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) << '\n';
        } else if (format == "csv") {
            io.out << t.id << ',' << t.meta.durationSeconds << ',' << t.recordCount << ',' << csvField(t.meta.title)
                   << ',' << csvField(t.meta.artist) << ',' << csvField(t.meta.path) << '\n';
        } else {
            io.out << t.id << '\t' << clock(t.meta.durationSeconds) << '\t' << t.recordCount << '\t'
                   << (t.meta.title.empty() ? "-" : textField(t.meta.title)) << '\t'
                   << (t.meta.artist.empty() ? "-" : textField(t.meta.artist)) << '\t' << textField(t.meta.path)
                   << '\n';
        }
    }
    return kExitOk;
}

int runIndexStats(const std::string& db, const std::string& format, const CommandIo& io) {
    const auto store = openOrComplain(db, io);
    if (!store) return kExitSomeFailed;
    const index::StoreStats s = store->stats();
    const index::IndexSettings settings = store->settings();
    const double hours = s.seconds / 3600;
    const double bytesPerHour = hours > 0 ? static_cast<double>(s.bytes) / hours : 0;
    if (format == "json") {
        io.out << statsJson(s, settings).dump() << '\n';
    } else if (format == "csv") {
        io.out << "tracks,hours,records,bytes,bytes_per_hour,rate,format_version\n"
               << s.tracks << ',' << hours << ',' << s.records << ',' << s.bytes << ',' << bytesPerHour << ','
               << settings.sampleRate << ',' << settings.formatVersion << '\n';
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
    return kExitOk;
}

int runIndexRemove(const std::string& db, const std::vector<std::string>& tracks, const CommandIo& io) {
    const auto store = openOrComplain(db, io);
    if (!store) return kExitSomeFailed;
    int status = kExitOk;
    const auto all = store->tracks();
    for (const std::string& name : tracks) {
        std::vector<int64_t> ids;
        int64_t id = 0;
        const auto [end, ec] = std::from_chars(name.data(), name.data() + name.size(), id);
        if (ec == std::errc() && end == name.data() + name.size()) {
            ids.push_back(id);
        } else {
            for (const auto& t : all)
                if (t.meta.path == name) ids.push_back(t.id);
        }
        bool removed = false;
        for (const int64_t i : ids) removed = store->removeTrack(i) || removed;
        if (removed) {
            io.out << "removed\t" << textField(name) << '\n';
        } else {
            io.err << "sonmark: " << indexDisplayName(db) << ": no track " << name << '\n';
            status = kExitSomeFailed;
        }
    }
    return status;
}

}  // namespace sonmark::cli
