#include "index_add.h"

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

    // Decoding and fingerprinting run in parallel, one library handle per
    // worker; the store takes one track at a time.
    std::mutex storeMutex;
    std::mutex ioMutex;  // the meter and the message streams
    ProgressMeter meter(io.err, io.errIsTerminal, count);
    std::atomic<size_t> next{0};
    std::atomic<uint64_t> samplesDone{0};
    size_t filesDone = 0, added = 0, skipped = 0, failed = 0;
    double secondsAdded = 0;
    bool storeFailed = false;
    size_t duplicates = 0;
    const bool checkDuplicates = options.onDuplicate != "add";
    double indexSeconds = checkDuplicates ? store->stats().seconds : 0;

    const auto report = [&](const std::string& line, bool isError) {
        std::lock_guard lock(ioMutex);
        meter.clear();
        (isError ? io.err : io.out) << line << '\n';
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
                index::TrackMeta meta{index::storedTrackPath(input), audio.title, audio.artist,
                                      static_cast<double>(audio.samples) / rate, audio.contentHash};
                index::AddResult result;
                std::optional<index::Duplicate> duplicate;
                {
                    // Under the store's lock: two copies in one run are seen too.
                    std::lock_guard lock(storeMutex);
                    if (checkDuplicates && !store->findContent(meta.contentHash))
                        duplicate = index::findDuplicate(*store, audio.landmarks, rate, std::nullopt, indexSeconds);
                    if (duplicate && options.onDuplicate == "skip") {
                        result = {duplicate->track, false};
                    } else {
                        result = store->addTrack(meta, audio.landmarks);
                        if (result.added) indexSeconds += meta.durationSeconds;
                    }
                }
                std::lock_guard lock(ioMutex);
                meter.clear();
                if (duplicate) {
                    ++duplicates;
                    char at[32];
                    std::snprintf(at, sizeof at, "%.2f", duplicate->offsetSeconds);
                    const bool kept = options.onDuplicate != "skip";
                    if (!kept) ++skipped;
                    io.out << (kept ? "added\t" + std::to_string(result.id) + '\t' + textField(input) + '\n' : "")
                           << (kept ? "duplicate\t" : "skipped\t") << (kept ? result.id : duplicate->track) << '\t'
                           << textField(input) << "\t(identifies as track " << duplicate->track << " at " << at
                           << " s, score " << duplicate->score << ")\n";
                    if (kept) {
                        ++added;
                        secondsAdded += meta.durationSeconds;
                    }
                } else if (result.added) {
                    ++added;
                    secondsAdded += meta.durationSeconds;
                    io.out << "added\t" << result.id << '\t' << textField(input) << '\n';
                } else {
                    ++skipped;
                    io.out << "skipped\t" << result.id << '\t' << textField(input) << "\t(already indexed)\n";
                }
                io.out.flush();  // a pipe sees each track as soon as it is stored
                ++filesDone;
            } catch (const audio::AudioSourceError& e) {
                report("sonmark: " + std::string(e.what()), true);
                std::lock_guard lock(ioMutex);
                ++failed;
                ++filesDone;
            } catch (const std::exception& e) {
                // The store itself failed (disk full, damaged file, lost
                // server): stop. Server messages name the server already.
                const std::string name = indexDisplayName(options.db);
                const std::string what = e.what();
                report("sonmark: " + (what.rfind(name, 0) == 0 ? what : name + ": " + what), true);
                std::lock_guard lock(storeMutex);
                storeFailed = true;
                return;
            }
        }
    };
    std::vector<std::thread> threads;
    for (unsigned t = 1; t < jobs; ++t) threads.emplace_back(worker);
    worker();
    for (auto& t : threads) t.join();

    meter.clear();
    char summary[160];
    std::snprintf(summary, sizeof summary,
                  "sonmark: %zu added (%.2f h of audio), %zu already indexed, %zu failed, %zu identify as indexed tracks",
                  added, secondsAdded / 3600, skipped, failed, duplicates);
    io.err << summary << '\n';
    return (failed == 0 && !storeFailed) ? kExitOk : kExitSomeFailed;
}

}  // namespace sonmark::cli
