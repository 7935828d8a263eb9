#include "index_add.h"

#include <csignal>
#include <atomic>
#include <cstdio>
#include <optional>
#include <mutex>
#include <thread>

#include "audio/audio_landmarks.h"
#include "exit_codes.h"
#include "index/duplicate_finder.h"
#include "index/track_path.h"
#include "index_store_open.h"
#include "progress_meter.h"
#include "text_field.h"

namespace sonmark::cli {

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
    try {
        store = openIndex({.path = options.db, .rate = options.rate});
    } catch (const index::NoIndexError&) {
    } catch (const index::StoreError& e) {
        io.err << "sonmark: " << e.what() << '\n';
        return kExitSomeFailed;
    }
    const int rate = store ? store->settings().sampleRate : options.createRate;
    const size_t count = options.inputs.size();
    const unsigned jobs = static_cast<unsigned>(std::min<size_t>(
        count, options.jobs ? options.jobs : std::max(1u, std::thread::hardware_concurrency())));

    // Decoding and fingerprinting run in parallel, one library handle per
    // worker; the store takes one track at a time.
    std::mutex storeMutex;
    std::mutex ioMutex;  // the meter, the message streams and the counts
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
    // A track that identifies as an indexed one is looked for under the
    // store's lock, so two copies in one run are seen too.
    const auto storeTrack = [&](const index::TrackMeta& meta, const audio::AudioLandmarks& audio,
                                std::optional<index::Duplicate>& found) {
        std::lock_guard lock(storeMutex);
        if (storeFailed) return std::optional<index::AddResult>();
        if (!store)
            store = openIndex({.path = options.db, .rate = options.rate, .createRate = options.createRate});
        if (checkDuplicates && !store->findContent(meta.contentHash)) {
            if (indexSeconds < 0) indexSeconds = store->stats().seconds;
            found = index::findDuplicate(*store, audio.landmarks, rate, std::nullopt, indexSeconds);
            if (found && options.onDuplicate == "skip")
                return std::optional<index::AddResult>(index::AddResult{found->track, false});
        }
        const index::AddResult result = store->addTrack(meta, audio.landmarks);
        if (result.added && indexSeconds >= 0) indexSeconds += meta.durationSeconds;
        return std::optional<index::AddResult>(result);
    };

    const auto worker = [&] {
        index::LandmarkCollector collector;
        for (size_t i; (i = next++) < count;) {
            {
                std::lock_guard lock(storeMutex);
                if (storeFailed) return;
            }
            const std::string& input = options.inputs[i];
            uint64_t counted = 0;
            try {
                const audio::AudioLandmarks audio = audio::readAudioLandmarks(
                    input, {.rate = rate}, collector, [&](uint64_t samples) {
                        samplesDone += samples - counted;
                        counted = samples;
                        std::unique_lock lock(ioMutex, std::try_to_lock);
                        if (lock) meter.update(filesDone, static_cast<double>(samplesDone) / rate);
                    });
                index::TrackMeta meta{index::storedTrackPath(input, audio.contentHash), audio.title, audio.artist,
                                      static_cast<double>(audio.samples) / rate, audio.contentHash};
                std::optional<index::Duplicate> duplicate;
                const auto result = storeTrack(meta, audio, duplicate);
                if (!result) return;  // another worker's store failure: named at the end
                std::lock_guard lock(ioMutex);
                meter.clear();
                settled[i] = 1;
                ++filesDone;
                if (duplicate) {
                    ++duplicates;
                    char at[32];
                    std::snprintf(at, sizeof at, "%.2f", duplicate->offsetSeconds + 0.0);
                    const std::string why = "\t(identifies as track " + std::to_string(duplicate->track) + " at " + at +
                                            " s, score " + std::to_string(duplicate->score) + ")";
                    if (result->added) {
                        ++added;
                        secondsAdded += meta.durationSeconds;
                        printLine("added\t" + std::to_string(result->id) + '\t' + textField(input));
                        printLine("duplicate\t" + std::to_string(result->id) + '\t' + textField(input) + why);
                    } else {
                        ++skipped;
                        printLine("skipped\t" + std::to_string(duplicate->track) + '\t' + textField(input) + why);
                    }
                } else if (result->added) {
                    ++added;
                    secondsAdded += meta.durationSeconds;
                    printLine("added\t" + std::to_string(result->id) + '\t' + textField(input));
                } else {
                    ++skipped;
                    printLine("skipped\t" + std::to_string(result->id) + '\t' + textField(input) + "\t(already indexed)");
                }
            } catch (const audio::AudioSourceError& e) {
                report("sonmark: " + std::string(e.what()));
                std::lock_guard lock(ioMutex);
                settled[i] = 1;
                ++failed;
                ++filesDone;
            } catch (const std::exception& e) {
                // The store itself failed (disk full, damaged file, lost
                // server): stop, said once. Server messages name the server.
                {
                    std::lock_guard lock(storeMutex);
                    if (storeFailed) return;
                    storeFailed = true;
                }
                const std::string name = indexDisplayName(options.db);
                const std::string what = e.what();
                report("sonmark: " + (what.rfind(name, 0) == 0 ? what : name + ": " + what));
                return;
            }
        }
    };
    std::vector<std::thread> threads;
    for (unsigned t = 1; t < jobs; ++t) threads.emplace_back(worker);
    worker();
    for (auto& t : threads) t.join();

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
    if (notStored) io.err << " (" << notStored << " not stored: the index failed)";
    io.err << '\n';
    return (failed == 0 && notStored == 0 && !storeFailed && !outputLost) ? kExitOk : kExitSomeFailed;
}

}  // namespace sonmark::cli
