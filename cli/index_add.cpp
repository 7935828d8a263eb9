#include "index_add.h"

#include <sys/stat.h>

#include <atomic>
#include <mutex>
#include <thread>
#include <unordered_map>

#include "audio/audio_landmarks.h"
#include "exit_codes.h"
#include "index/track_path.h"
#include "index_store_open.h"
#include "ordered_track_writer.h"
#include "progress_meter.h"
#include "text_field.h"

namespace sonmark::cli {
namespace {

struct FileStamp {
    uint64_t size = 0;
    int64_t modifiedNs = 0;
};

// Size and modification time of a file; nothing for standard input or a
// file that cannot be read (decoding then says why).
std::optional<FileStamp> stampOf(const std::string& input) {
    struct stat st {};
    if (input == "-" || ::stat(input.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
    return FileStamp{static_cast<uint64_t>(st.st_size),
                     static_cast<int64_t>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec};
}

}  // namespace

int runIndexAdd(const IndexAddOptions& options, const CommandIo& io) {
    std::unique_ptr<index::FingerprintStore> store;
    try {
        store = openIndex({.path = options.db, .rate = options.rate, .createRate = options.createRate});
    } catch (const index::StoreError& e) {
        io.err << "sonmark: " << e.what() << '\n';
        return kExitSomeFailed;
    }
    const int rate = store->settings().sampleRate;
    const size_t count = options.inputs.size();
    const unsigned jobs = static_cast<unsigned>(std::min<size_t>(
        count, options.jobs ? options.jobs : std::max(1u, std::thread::hardware_concurrency())));

    // A file whose path, size and modification time are those it was
    // added with is skipped before decoding.
    std::unordered_map<std::string, index::TrackInfo> known;
    try {
        for (index::TrackInfo& t : store->tracks())
            if (t.meta.fileSize != 0) known.emplace(t.meta.path, std::move(t));
    } catch (const index::StoreError& e) {
        io.err << "sonmark: " << e.what() << '\n';
        return kExitSomeFailed;
    }

    // Decoding and fingerprinting run in parallel, one library handle per
    // worker; the writer stores the tracks in input order, in batches.
    std::mutex storeMutex;
    std::mutex ioMutex;  // the meter and the message streams
    ProgressMeter meter(io.err, io.errIsTerminal, count);
    std::atomic<size_t> next{0};
    std::atomic<uint64_t> samplesDone{0};
    size_t filesDone = 0, added = 0, skipped = 0, failed = 0;
    double secondsAdded = 0;
    bool storeFailed = false;

    const auto report = [&](const std::string& line, bool isError) {
        std::lock_guard lock(ioMutex);
        meter.clear();
        (isError ? io.err : io.out) << line << '\n';
    };
    OrderedTrackWriter writer(
        [&]() -> index::FingerprintStore& { return *store; },
        [&](size_t i, const index::TrackMeta& meta, const index::AddResult& result) {
            std::lock_guard lock(ioMutex);
            meter.clear();
            const std::string& input = options.inputs[i];
            if (result.added) {
                ++added;
                secondsAdded += meta.durationSeconds;
                io.out << "added\t" << result.id << '\t' << textField(input) << '\n';
            } else {
                ++skipped;
                io.out << "skipped\t" << result.id << '\t' << textField(input) << "\t(already indexed)\n";
            }
            io.out.flush();  // a pipe sees each track as soon as it is stored
        });
    const auto storeFailure = [&](const std::exception& e) {
        // The store itself failed (disk full, damaged file, lost server):
        // stop. Server messages name the server already.
        const std::string name = indexDisplayName(options.db);
        const std::string what = e.what();
        report("sonmark: " + (what.rfind(name, 0) == 0 ? what : name + ": " + what), true);
        std::lock_guard lock(storeMutex);
        storeFailed = true;
    };

    const auto worker = [&] {
        index::LandmarkCollector collector;
        for (size_t i; (i = next++) < count;) {
            {
                std::lock_guard lock(storeMutex);
                if (storeFailed) return;
            }
            const std::string& input = options.inputs[i];
            const std::string path = index::storedTrackPath(input);
            const std::optional<FileStamp> stamp = stampOf(input);
            try {
                if (const auto it = known.find(path); stamp && it != known.end() &&
                                                       it->second.meta.fileSize == stamp->size &&
                                                       it->second.meta.fileModifiedNs == stamp->modifiedNs) {
                    {
                        std::lock_guard lock(ioMutex);
                        meter.clear();
                        ++skipped;
                        ++filesDone;
                        io.out << "skipped\t" << it->second.id << '\t' << textField(input) << "\t(unchanged)\n";
                        io.out.flush();
                    }
                    writer.pass(i);
                    continue;
                }
            } catch (const std::exception& e) {
                storeFailure(e);
                return;
            }
            uint64_t counted = 0;
            try {
                audio::AudioLandmarks audio = audio::readAudioLandmarks(
                    input, {.rate = rate}, collector, [&](uint64_t samples) {
                        samplesDone += samples - counted;
                        counted = samples;
                        std::unique_lock lock(ioMutex, std::try_to_lock);
                        if (lock) meter.update(filesDone, static_cast<double>(samplesDone) / rate);
                    });
                index::TrackMeta meta{path, audio.title, audio.artist, static_cast<double>(audio.samples) / rate,
                                      audio.contentHash};
                if (stamp) {
                    meta.fileSize = stamp->size;
                    meta.fileModifiedNs = stamp->modifiedNs;
                }
                {
                    std::lock_guard lock(ioMutex);
                    ++filesDone;
                }
                writer.submit(i, std::move(meta), std::move(audio.landmarks));
            } catch (const audio::AudioSourceError& e) {
                report("sonmark: " + std::string(e.what()), true);
                {
                    std::lock_guard lock(ioMutex);
                    ++failed;
                    ++filesDone;
                }
                try {
                    writer.pass(i);
                } catch (const std::exception& storeError) {
                    storeFailure(storeError);
                    return;
                }
            } catch (const std::exception& e) {
                storeFailure(e);
                return;
            }
        }
    };
    std::vector<std::thread> threads;
    for (unsigned t = 1; t < jobs; ++t) threads.emplace_back(worker);
    worker();
    for (auto& t : threads) t.join();
    if (!storeFailed) {
        try {
            writer.finish();
        } catch (const std::exception& e) {
            storeFailure(e);
        }
    }

    meter.clear();
    char summary[160];
    std::snprintf(summary, sizeof summary, "sonmark: %zu added (%.2f h of audio), %zu already indexed, %zu failed",
                  added, secondsAdded / 3600, skipped, failed);
    io.err << summary << '\n';
    return (failed == 0 && !storeFailed) ? kExitOk : kExitSomeFailed;
}

}  // namespace sonmark::cli
