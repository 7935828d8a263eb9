// The checker of store_kill_test.sh.
//
//   store_kill_check make DIR COUNT SECONDS
//       writes COUNT distinct tracks DIR/trackN.wav of SECONDS each
//   store_kill_check verify DB LINES...
//       checks the index after interrupted runs; LINES are the standard
//       outputs of the runs of `index add` and `index remove`, oldest first,
//       and for each remove the ids it was asked for ("asked\tID" lines)
//
// verify holds the index to what the runs said and to the atomicity of
// each track: every track a line reported added (and no later line
// removed, nor asked to be removed) is listed under its path, every track reported removed is gone,
// every listed track holds exactly the records of its file (no half
// track), and no record belongs to a track the index does not list.
// Exit status 0 when all hold, 1 with one line per failure otherwise.
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <tuple>
#include <vector>

#include "audio/audio_landmarks.h"
#include "audio/wav_file.h"
#include "index/connection_string.h"
#include "index/landmark_collector.h"
#include "index/postgres_store.h"
#include "index/segment_store.h"
#include "synthetic_audio.h"

namespace {

using namespace sonmark;

int make(const std::string& dir, int count, double seconds) {
    for (int i = 0; i < count; ++i) {
        const auto seed = static_cast<uint32_t>(1000 + i);
        audio::writeWavFile(dir + "/track" + std::to_string(i) + ".wav",
                            index::testing::syntheticMusic(seed, seconds, 8000), 8000);
    }
    return 0;
}

std::unique_ptr<index::FingerprintStore> open(const std::string& db) {
    if (index::isPostgresLocation(db)) return index::openPostgresStore(db, {});
    return index::openSegmentStore(db, {.readOnly = true});
}

int verify(const std::string& db, const std::vector<std::string>& lineFiles) {
    // What the lines say, the latest line of a track winning.
    std::map<int64_t, std::string> present;  // id -> path
    std::set<int64_t> removed, asked;
    for (const std::string& file : lineFiles) {
        std::ifstream in(file);
        for (std::string line; std::getline(in, line);) {
            std::istringstream fields(line);
            std::string kind, id, path;
            if (!std::getline(fields, kind, '\t') || !std::getline(fields, id, '\t')) continue;
            std::getline(fields, path, '\t');
            if (kind == "added") {
                present[std::stoll(id)] = path;
                removed.erase(std::stoll(id));
            } else if (kind == "asked") {
                asked.insert(std::stoll(id));
            } else if (kind == "removed") {
                present.erase(std::stoll(id));
                removed.insert(std::stoll(id));
            }
        }
    }
    std::vector<std::string> failures;
    std::unique_ptr<index::FingerprintStore> store;
    try {
        store = open(db);
    } catch (const index::NoIndexError&) {
        // No index yet: right only if no line reported a track added.
        if (!present.empty()) failures.push_back("the index is gone, yet tracks were reported added");
    } catch (const std::exception& e) {
        failures.push_back(std::string("the index does not open: ") + e.what());
    }
    size_t listedCount = 0;
    if (store) {
        try {
            const auto listed = store->tracks();
            listedCount = listed.size();
            std::map<int64_t, std::string> listedPaths;
            for (const auto& t : listed) listedPaths[t.id] = t.meta.path;
            for (const auto& [id, path] : present) {
                const auto it = listedPaths.find(id);
                if (it == listedPaths.end()) {
                    if (!asked.count(id))
                        failures.push_back("track " + std::to_string(id) + " was reported added but is missing");
                } else if (it->second != path) {
                    failures.push_back("track " + std::to_string(id) + " is listed as " + it->second + ", added as " +
                                       path);
                }
            }
            for (const int64_t id : removed)
                if (listedPaths.count(id))
                    failures.push_back("track " + std::to_string(id) + " was reported removed but is listed");
            // Each listed track whole, and no records of unlisted tracks.
            index::LandmarkCollector collector;
            const int rate = store->settings().sampleRate;
            for (const auto& t : listed) {
                const auto audio = audio::readAudioLandmarks(t.meta.path, {.rate = rate}, collector);
                std::set<std::pair<uint32_t, uint32_t>> expected;  // (hash, frame)
                for (const auto& l : audio.landmarks) expected.insert({l.hash, l.frame});
                std::vector<uint32_t> hashes;
                for (const auto& [h, f] : expected) hashes.push_back(h);
                hashes.erase(std::unique(hashes.begin(), hashes.end()), hashes.end());
                std::set<std::pair<uint32_t, uint32_t>> stored;
                std::set<int64_t> strangers;
                store->lookup(hashes, [&](uint32_t h, int64_t track, uint32_t frame) {
                    if (track == t.id) stored.insert({h, frame});
                    if (!listedPaths.count(track)) strangers.insert(track);
                });
                if (stored != expected)
                    failures.push_back("track " + std::to_string(t.id) + " holds " + std::to_string(stored.size()) +
                                       " of its " + std::to_string(expected.size()) + " records");
                for (const int64_t s : strangers)
                    failures.push_back("records of unlisted track " + std::to_string(s));
            }
        } catch (const std::exception& e) {
            failures.push_back(std::string("reading the index failed: ") + e.what());
        }
    }
    for (const auto& f : failures) std::cout << "store_kill_check: " << f << '\n';
    if (failures.empty())
        std::cout << "store_kill_check: " << listedCount << " tracks whole, " << present.size()
                  << " reported added present, " << removed.size() << " reported removed gone\n";
    return failures.empty() ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
    const std::vector<std::string> args(argv + 1, argv + argc);
    try {
        if (args.size() == 4 && args[0] == "make") return make(args[1], std::stoi(args[2]), std::stod(args[3]));
        if (args.size() >= 2 && args[0] == "verify")
            return verify(args[1], std::vector<std::string>(args.begin() + 2, args.end()));
    } catch (const std::exception& e) {
        std::cerr << "store_kill_check: " << e.what() << '\n';
        return 1;
    }
    std::cerr << "usage: store_kill_check make DIR COUNT SECONDS | verify DB LINES...\n";
    return 2;
}
