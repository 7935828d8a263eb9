// Indexing speed, index size and query latency of a store at growing
// catalogue sizes, in one run so that the sizes compare side by side.
//
//     sonmark_store_scale_bench --db DB --tracks LIST --clips LIST [--variants 49] [--report-at 1,10,50]
//         [--layout segment|single-file]
//
// DB is an index directory (the segment store; --layout single-file: the
// single-file SQLite index of earlier versions, for comparison) or a
// PostgreSQL location.
//
// The catalogue is deterministic: every track of LIST (one path a line) as
// it is, then variants made by resampling it by a fixed series of factors
// between 0.75 and 1.25 outside ±5% (each a distinct pitch and tempo, so its
// hashes differ from the original's). The clips (one path a line) are
// fingerprinted once; each report times the lookup and vote of every clip.
#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <fstream>
#include <mutex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "audio/audio_source.h"
#include "index/landmark_collector.h"
#include "index/matcher.h"
#include "index/pg_connection.h"
#include "index/postgres_store.h"
#include "index/connection_string.h"
#include "index/segment_store.h"
#include "index/sqlite_store.h"
#include "audio/speed_resample.h"

namespace {

using namespace sonmark;

double wallSeconds() {
    return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

std::vector<std::string> readList(const std::string& path) {
    std::vector<std::string> out;
    std::ifstream in(path);
    for (std::string line; std::getline(in, line);)
        if (!line.empty()) out.push_back(line);
    return out;
}

std::vector<int16_t> decode(const std::string& path, int rate) {
    const auto source = audio::openAudioSource(path, {.rate = rate});
    std::vector<int16_t> samples, block(1 << 15);
    while (const size_t n = source->read(block))
        samples.insert(samples.end(), block.begin(), block.begin() + static_cast<long>(n));
    return samples;
}

// Variant 0 is the track itself; then 1 - 0.055, 1 + 0.055, 1 - 0.064, ...
double variantFactor(int v) {
    if (v == 0) return 1.0;
    const int k = (v - 1) / 2;
    const double change = 0.055 + 0.0081 * k;
    return v % 2 ? 1.0 - change : 1.0 + change;
}

double percentile(std::vector<double> v, double p) {
    std::sort(v.begin(), v.end());
    const double at = p / 100 * static_cast<double>(v.size() - 1);
    const auto lo = static_cast<size_t>(at);
    const size_t hi = std::min(lo + 1, v.size() - 1);
    return v[lo] + (v[hi] - v[lo]) * (at - static_cast<double>(lo));
}

}  // namespace

int main(int argc, char** argv) {
    std::string db, tracksList, clipsList, layout = "segment";
    int variants = 49, rate = 8000;
    unsigned jobs = std::max(1u, std::thread::hardware_concurrency());
    std::set<int> reportAt = {1, 10, 50};
    for (int i = 1; i + 1 < argc; i += 2) {
        const std::string k = argv[i], v = argv[i + 1];
        if (k == "--db") db = v;
        else if (k == "--tracks") tracksList = v;
        else if (k == "--clips") clipsList = v;
        else if (k == "--variants") variants = std::stoi(v);
        else if (k == "--layout") layout = v;
        else if (k == "--rate") rate = std::stoi(v);
        else if (k == "--jobs") jobs = static_cast<unsigned>(std::stoi(v));
        else if (k == "--report-at") {
            reportAt.clear();
            std::stringstream ss(v);
            for (std::string x; std::getline(ss, x, ',');) reportAt.insert(std::stoi(x));
        }
    }
    if (db.empty() || tracksList.empty() || clipsList.empty()) {
        std::fprintf(stderr, "usage: %s --db DB --tracks LIST --clips LIST [--variants N] [--report-at 1,10,50]\n",
                     argv[0]);
        return 2;
    }
    audio::silenceDecoderLog();
    const std::vector<std::string> trackPaths = readList(tracksList);
    std::vector<std::vector<int16_t>> tracks(trackPaths.size());
    for (size_t i = 0; i < trackPaths.size(); ++i) tracks[i] = decode(trackPaths[i], rate);
    std::vector<std::vector<index::Landmark>> queries;
    for (const std::string& c : readList(clipsList)) queries.push_back(index::collectLandmarks(decode(c, rate)));

    const auto open = [&] {
        if (index::isPostgresLocation(db))
            return index::openPostgresStore(db, {.createAtRate = rate, .requireRate = rate});
        if (layout == "single-file")
            return index::openSqliteStore(db, {.createAtRate = rate, .requireRate = rate});
        return index::openSegmentStore(db, {.createAtRate = rate, .requireRate = rate});
    };
    std::unique_ptr<index::FingerprintStore> store = open();
    std::printf("store %s, %zu tracks, %zu query clips, %u jobs, rate %d\n", index::redactedConnection(db).c_str(),
                tracks.size(), queries.size(), jobs, rate);
    std::printf("| catalogue | tracks | audio h | records | size MB | MB/h | fingerprint audio s/CPU s | store audio s/wall s | query ms median | p95 |\n");
    std::printf("|---|---|---|---|---|---|---|---|---|---|\n");

    double audioSeconds = 0, fingerprintCpu = 0, storeWall = 0;
    std::mutex storeMutex;
    for (int v = 0; v <= variants; ++v) {
        // One variant of every track: fingerprinted in parallel, stored one
        // track per transaction as `index add` does.
        std::vector<size_t> next(1, 0);
        std::mutex nextMutex;
        std::vector<double> threadCpu(jobs, 0), threadStore(jobs, 0);
        std::vector<std::thread> pool;
        for (unsigned j = 0; j < jobs; ++j) {
            pool.emplace_back([&, j] {
                index::LandmarkCollector collector;
                for (;;) {
                    size_t i;
                    {
                        std::lock_guard lock(nextMutex);
                        if (next[0] >= tracks.size()) return;
                        i = next[0]++;
                    }
                    timespec a{}, b{};
                    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &a);
                    const auto samples = audio::undoSpeedChange(tracks[i], rate, variantFactor(v));
                    collector.reset();
                    collector.feed(samples);
                    const auto records = collector.landmarks();
                    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &b);
                    threadCpu[j] += static_cast<double>(b.tv_sec - a.tv_sec) + static_cast<double>(b.tv_nsec - a.tv_nsec) / 1e9;
                    const double seconds = static_cast<double>(samples.size()) / rate;
                    std::lock_guard lock(storeMutex);
                    const double t0 = wallSeconds();
                    store->addTrack({trackPaths[i] + "#" + std::to_string(v), "", "", seconds,
                                     std::hash<std::string>{}(trackPaths[i]) * 1000003u + static_cast<uint64_t>(v)},
                                    records);
                    threadStore[j] += wallSeconds() - t0;
                    audioSeconds += seconds;
                }
            });
        }
        for (auto& t : pool) t.join();
        for (unsigned j = 0; j < jobs; ++j) {
            fingerprintCpu += threadCpu[j];
            storeWall += threadStore[j];
        }
        if (!reportAt.count(v + 1)) continue;
        // Measured as a new process would find the index (SQLite folds its
        // log into the file on close).
        store.reset();
        if (index::isPostgresLocation(db)) {
            // What autovacuum does in time after a load: statistics for the
            // planner, and pages marked visible for index-only scans.
            index::PgConnection c(index::resolveConnection(db), index::redactedConnection(db));
            c.exec("VACUUM ANALYZE sonmark_postings");
        }
        store = open();
        const double indexSeconds = store->stats().seconds;  // asked once, as identify does
        std::vector<double> ms;
        for (const auto& q : queries) {
            const double t0 = wallSeconds();
            index::matchLandmarks(*store, q, {.top = 1, .indexSeconds = indexSeconds}, rate);
            ms.push_back((wallSeconds() - t0) * 1e3);
        }
        const index::StoreStats s = store->stats();
        const double mb = static_cast<double>(s.bytes) / 1e6;
        std::printf("| %dx | %lld | %.2f | %lld | %.1f | %.2f | %.0f | %.0f | %.2f | %.2f |\n", v + 1,
                    static_cast<long long>(s.tracks), s.seconds / 3600, static_cast<long long>(s.records), mb,
                    mb / (s.seconds / 3600), audioSeconds / fingerprintCpu, audioSeconds / storeWall,
                    percentile(ms, 50), percentile(ms, 95));
        std::fflush(stdout);
    }
    return 0;
}
