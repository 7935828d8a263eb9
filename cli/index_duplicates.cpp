/*
 * Walks the stored tracks in order, decodes each one's file again at the index's own rate and asks
 * the duplicate finder for another track it matches. A file that cannot be read costs only its own
 * turn: the walk goes on, and the exit status records the failure at the end. A store error ends
 * the whole walk.
 */
#include "index_duplicates.h"

#include <cstdio>
#include <set>
#include <utility>

#include "audio/audio_landmarks.h"
#include "exit_codes.h"
#include "index/duplicate_finder.h"
#include "index_store_open.h"
#include "text_field.h"

namespace sonmark::cli {

int runIndexDuplicates(const std::string& db, const CommandIo& io) {
    const auto store = openIndexOrReport({.path = db}, io.err);
    if (!store) return kExitSomeFailed;
    try {
        const int rate = store->settings().sampleRate;
        const double indexSeconds = store->stats().seconds;
        const std::vector<index::TrackInfo> tracks = store->tracks();
        // Holds each pair with the smaller id first, so that a match found from both sides prints
        // once: track 3 finding 7 inserts {3, 7}, and 7 finding 3 later fails to insert the same
        // pair.
        std::set<std::pair<int64_t, int64_t>> reported;
        index::LandmarkCollector collector;
        bool unreadable = false;
        size_t pairs = 0;
        for (const index::TrackInfo& t : tracks) {
            audio::AudioLandmarks audio;
            try {
                audio = audio::readAudioLandmarks(t.meta.path, {.rate = rate}, collector);
            } catch (const audio::AudioSourceError& e) {
                io.err << "sonmark: track " << t.id << ": " << e.what() << '\n';
                unreadable = true;
                continue;
            }
            const auto d = index::findDuplicate(*store, audio.landmarks, rate, t.id, indexSeconds);
            if (!d || !reported.insert({std::min(t.id, d->track), std::max(t.id, d->track)}).second) continue;
            const auto other = store->track(d->track);
            char at[32];
            std::snprintf(at, sizeof at, "%.2f", d->offsetSeconds);
            io.out << "duplicate\t" << t.id << '\t' << textField(t.meta.path) << '\t' << d->track << '\t'
                   << textField(other ? other->meta.path : "") << "\tat " << at << " s\tscore " << d->score << '\n';
            // Decoding each file takes time, so a pair is shown when found instead of waiting in
            // the buffer.
            io.out.flush();
            ++pairs;
        }
        io.err << "sonmark: " << tracks.size() << " tracks checked, " << pairs << " pairs of duplicates\n";
        return unreadable ? kExitSomeFailed : kExitOk;
    } catch (const index::StoreError& e) {
        io.err << "sonmark: " << e.what() << '\n';
        return kExitSomeFailed;
    }
}

}  // namespace sonmark::cli
