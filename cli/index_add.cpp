#include "index_add.h"

#include <sys/stat.h>

#include <atomic>
#include <csignal>
#include <cstdio>
#include <mutex>
#include <new>
#include <optional>
#include <thread>
#include <unordered_map>

#include "audio/audio_landmarks.h"
#include "exit_codes.h"
#include "index/duplicate_finder.h"
#include "index/parallel_workers.h"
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

void ignoreClosedOutput() {
    // A closed pipe on standard output (`... | head -1`) must not kill a
    // catalogue update between two tracks: the write fails instead, and the
    // command says so and goes on.
    std::signal(SIGPIPE, SIG_IGN);
}

int runIndexAdd(const IndexAddOptions& options, const CommandIo& io) {
    ignoreClosedOutput();
    // A new index is made only when the first track is ready to be stored,
    // so an add that stores nothing leaves no empty index behind.
    std::unique_ptr<index::FingerprintStore> store;
    // A file whose path, size and modification time are those it was
    // added with is skipped before decoding.
    std::unordered_map<std::string, index::TrackInfo> known;
    try {
        store = openIndex({.path = options.db, .rate = options.rate});
    } catch (const index::NoIndexError&) {
    } catch (const index::StoreError& e) {
        io.err << "sonmark: " << e.what() << '\n';
        return kExitSomeFailed;
    }
    try {
        if (store)
            for (index::TrackInfo& t : store->tracks())
                if (t.meta.fileSize != 0) known.emplace(t.meta.path, std::move(t));
    } catch (const index::StoreError& e) {
        io.err << "sonmark: " << e.what() << '\n';
        return kExitSomeFailed;
    }
    const int rate = store ? store->settings().sampleRate : options.createRate;
    const size_t count = options.inputs.size();
    const unsigned jobs = static_cast<unsigned>(std::min<size_t>(
        count, options.jobs ? options.jobs : std::max(1u, std::thread::hardware_concurrency())));

    // Decoding and fingerprinting run in parallel, one library handle per
    // worker; the writer stores the tracks in input order, in batches.
    std::mutex storeMutex;  // storeFailed
    std::mutex ioMutex;     // the meter, the message streams and the counts
    ProgressMeter meter(io.err, io.errIsTerminal, count);
    std::atomic<size_t> next{0};
    std::atomic<uint64_t> samplesDone{0};
    size_t filesDone = 0, added = 0, skipped = 0, failed = 0;
    double secondsAdded = 0;
    bool storeFailed = false, outputLost = false;
    std::vector<char> settled(count, 0);  // stored, skipped, or reported unreadable
    size_t duplicates = 0;
    const bool checkDuplicates = options.onDuplicate != "add";
    double indexSeconds = -1;  // of the open index, once asked
    std::vector<std::optional<index::Duplicate>> duplicateOf(count);

    const auto report = [&](const std::string& line) {
        std::lock_guard lock(ioMutex);
        meter.clear();
        io.err << line << '\n';
    };
    // Lines go out one by one as tracks are stored; when standard output
    // fails the tracks are still stored, and the command says so once.
    const auto printLine = [&](const std::string& line) {
        if (outputLost) return;
        io.out << line << '\n';
        io.out.flush();  // a pipe sees each track as soon as it is stored
        if (!io.out) {
            outputLost = true;
            io.err << "sonmark: cannot write to standard output; storing the remaining tracks without listing them\n";
        }
    };
    const auto openedStore = [&]() -> index::FingerprintStore& {
        if (!store) store = openIndex({.path = options.db, .rate = options.rate, .createRate = options.createRate});
        return *store;
    };
    // A track that identifies as an indexed one is looked for just before it
    // is stored, with every earlier track of the run stored, so two copies
    // in one run are seen too (tracks then go one at a time).
    OrderedTrackWriter::Screen screen;
    if (checkDuplicates)
        screen = [&](size_t i, const index::TrackMeta& meta,
                     std::span<const index::Landmark> landmarks) -> std::optional<index::AddResult> {
            index::FingerprintStore& s = openedStore();
            if (s.findContent(meta.contentHash)) return std::nullopt;
            if (indexSeconds < 0) indexSeconds = s.stats().seconds;
            duplicateOf[i] = index::findDuplicate(s, landmarks, rate, std::nullopt, indexSeconds);
            if (duplicateOf[i] && options.onDuplicate == "skip") return index::AddResult{duplicateOf[i]->track, false};
            return std::nullopt;
        };
    OrderedTrackWriter writer(
        openedStore,
        [&](size_t i, const index::TrackMeta& meta, const index::AddResult& result) {
            std::lock_guard lock(ioMutex);
            meter.clear();
            settled[i] = 1;
            const std::string& input = options.inputs[i];
            if (result.added && indexSeconds >= 0) indexSeconds += meta.durationSeconds;
            if (const auto& duplicate = duplicateOf[i]) {
                ++duplicates;
                char at[32];
                std::snprintf(at, sizeof at, "%.2f", duplicate->offsetSeconds + 0.0);
                const std::string why = "\t(identifies as track " + std::to_string(duplicate->track) + " at " + at +
                                        " s, score " + std::to_string(duplicate->score) + ")";
                if (result.added) {
                    ++added;
                    secondsAdded += meta.durationSeconds;
                    printLine("added\t" + std::to_string(result.id) + '\t' + textField(input));
                    printLine("duplicate\t" + std::to_string(result.id) + '\t' + textField(input) + why);
                } else {
                    ++skipped;
                    printLine("skipped\t" + std::to_string(duplicate->track) + '\t' + textField(input) + why);
                }
            } else if (result.added) {
                ++added;
                secondsAdded += meta.durationSeconds;
                printLine("added\t" + std::to_string(result.id) + '\t' + textField(input));
            } else {
                ++skipped;
                printLine("skipped\t" + std::to_string(result.id) + '\t' + textField(input) + "\t(already indexed)");
            }
        },
        screen);
    const auto storeFailure = [&](const std::exception& e) {
        // The store itself failed (disk full, damaged file, lost server):
        // stop, said once. Server messages name the server.
        {
            std::lock_guard lock(storeMutex);
            if (storeFailed) return;
            storeFailed = true;
        }
        const std::string name = indexDisplayName(options.db);
        const std::string what = dynamic_cast<const std::bad_alloc*>(&e) ? "out of memory" : e.what();
        report("sonmark: " + (what.rfind(name, 0) == 0 ? what : name + ": " + what));
    };
    const auto stopped = [&] {
        std::lock_guard lock(storeMutex);
        return storeFailed;
    };

    const auto work = [&] {
        index::LandmarkCollector collector;
        for (size_t i; (i = next++) < count;) {
            if (stopped()) return;
            const std::string& input = options.inputs[i];
            const std::optional<FileStamp> stamp = stampOf(input);
            if (const auto it = known.find(index::storedTrackPath(input));
                stamp && it != known.end() && it->second.meta.fileSize == stamp->size &&
                it->second.meta.fileModifiedNs == stamp->modifiedNs) {
                {
                    std::lock_guard lock(ioMutex);
                    meter.clear();
                    settled[i] = 1;
                    ++skipped;
                    ++filesDone;
                    printLine("skipped\t" + std::to_string(it->second.id) + '\t' + textField(input) + "\t(unchanged)");
                }
                writer.pass(i);
                continue;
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
                index::TrackMeta meta{index::storedTrackPath(input, audio.contentHash), audio.title, audio.artist,
                                      static_cast<double>(audio.samples) / rate, audio.contentHash};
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
                report("sonmark: " + std::string(e.what()));
                {
                    std::lock_guard lock(ioMutex);
                    settled[i] = 1;
                    ++failed;
                    ++filesDone;
                }
                writer.pass(i);
            } catch (const std::exception& e) {
                storeFailure(e);
                return;
            }
        }
    };
    const auto worker = [&] {
        try {
            work();
        } catch (const std::exception& e) {
            // Out of memory outside decoding and storing (a thread's own
            // fingerprinter, a line of output): stop as a failed store does,
            // said once; what was stored stays.
            try {
                storeFailure(e);
            } catch (const std::exception&) {
                // Not even the message could be made: stop all the same.
                std::lock_guard lock(storeMutex);
                storeFailed = true;
            }
        }
    };
    index::runOnThreads(jobs, worker);
    if (!stopped()) {
        try {
            writer.finish();
        } catch (const std::exception& e) {
            storeFailure(e);
        }
    }

    meter.clear();
    // Every track the failed store did not take, by name.
    size_t notStored = 0;
    for (size_t i = 0; i < count; ++i) {
        if (settled[i]) continue;
        ++notStored;
        io.err << "sonmark: " << textField(options.inputs[i]) << ": not stored\n";
    }
    char summary[200];
    std::snprintf(summary, sizeof summary,
                  "sonmark: %zu added (%.2f h of audio), %zu already indexed, %zu failed, %zu identify as indexed tracks",
                  added, secondsAdded / 3600, skipped, failed + notStored, duplicates);
    io.err << summary;
    if (notStored) io.err << " (" << notStored << " not stored: adding stopped, see above)";
    io.err << '\n';
    return (failed == 0 && notStored == 0 && !storeFailed && !outputLost) ? kExitOk : kExitSomeFailed;
}

}  // namespace sonmark::cli
