// How a store scales to 1 000 hours and more, in minutes: a synthetic
// catalogue whose records follow statistics learned from real fingerprints
// (catalogue_model.h), with real tracks mixed in whose clips are queried.
//
//     sonmark_catalogue_scale_bench --corpus LIST --db PATH [--store segment|sqlite|postgres]
//         [--hours 10,100,1000] [--batch-hours 1] [--budget-minutes 30] [--jobs 6] [--query-only 1]
//         [--long-queries 0] [--compact 1] [--common-factor K] [--leading K] [--window-votes N]
//         [--progress-hours H] [--reopen-each 1]
//
// --compact 1 compacts the store before each report's queries (as a
// catalogue loaded in bulk would be; the storing rate leaves it out).
// LIST names real tracks (one path a line). Every fourth is held out; the
// others are indexed within the first 10% of the first report size. Queries
// (one thread): clips of 5 s and 10 s of indexed tracks, clean and with
// white noise at 0 dB SNR; clips of 5, 10 and 60 s and whole tracks of the
// held-out ones. At each size the store is reopened as a new process would
// find it, and the report gives lookup + vote and whole-query times (from
// samples) of the 10 s clips, the store's lookup alone, postings handed to
// the matcher per query, time per posting, the share of postings that the
// tenth of the query's hashes with the most postings brings,
// the storing rate since the last report (records already made), bytes per
// hour, the peak memory of the query phase, accuracy and false matches.
// --long-queries 0 leaves out the 60 s clips and whole tracks, whose
// millions of votes per query dominate memory at 10 000 h.
// --common-factor K: the matcher's commonHashFactor (0: every hash votes;
// default the matcher's own), to compare the vote with and without it.
// --leading K: tracks the vote's first stage picks (default the matcher's).
// --window-votes N: the most first-stage votes a window of a long query
// holds (default the matcher's).
// --query-only 1 queries an index the bench built before (e.g. one of
// 10 000 h, built once) without adding to it.
// --progress-hours H prints a line every H hours stored: the storing rate
// since the previous line, the wall clock and the size on disk, to see
// whether storing slows down within one long build.
// The query phase's peak memory counts the mapped index pages it touched
// as well as its own; the line after each report splits the resident
// memory into anonymous (the bench's and the matcher's buffers) and file
// pages (the index, which the kernel can drop and read again).
// --reopen-each 1 opens the store afresh for every query (not timed), so
// that the mapped pages counted are those of one query, not of all so far.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "audio/audio_source.h"
#include "index/bench/catalogue_model.h"
#include "index/connection_string.h"
#include "index/landmark_collector.h"
#include "index/matcher.h"
#include "index/posting_lookup.h"
#include "index/postgres_store.h"
#include "index/segment_store.h"
#include "index/sqlite_store.h"

namespace {

using namespace sonmark;
using index::Landmark;

constexpr int kRate = 8000;

double now()
{
    return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

std::vector<std::string> readList(const std::string &path)
{
    std::vector<std::string> out;
    std::ifstream in(path);
    for (std::string line; std::getline(in, line);)
        if (!line.empty())
            out.push_back(line);
    return out;
}

std::vector<int16_t> decode(const std::string &path)
{
    const auto source = audio::openAudioSource(path, {.rate = kRate});
    std::vector<int16_t> samples, block(1 << 15);
    while (const size_t n = source->read(block))
        samples.insert(samples.end(), block.begin(), block.begin() + static_cast<long>(n));
    return samples;
}

double percentile(std::vector<double> v, double p)
{
    if (v.empty())
        return 0;
    std::sort(v.begin(), v.end());
    const double at = p / 100 * static_cast<double>(v.size() - 1);
    const auto lo = static_cast<size_t>(at);
    const size_t hi = std::min(lo + 1, v.size() - 1);
    return v[lo] + (v[hi] - v[lo]) * (at - static_cast<double>(lo));
}

// Peak resident memory since the last reset, in MB (Linux).
long statusKb(const char *field)
{
    std::ifstream in("/proc/self/status");
    for (std::string line; std::getline(in, line);)
        if (line.rfind(field, 0) == 0)
            return std::stol(line.substr(std::strlen(field)));
    return 0;
}
void resetPeakMemory()
{
    std::ofstream("/proc/self/clear_refs") << "5";
}

struct Query {
    std::string kind;        // e.g. "member 10s 0dB", "other 60s"
    std::vector<int16_t> samples;
    std::vector<Landmark> records;
    int64_t track = 0;       // the expected track, 0 for a non-member
    double start = 0;        // seconds into the track
};

std::vector<int16_t> withNoise(std::vector<int16_t> clip, uint32_t seed)
{
    double power = 0;
    for (int16_t s : clip)
        power += static_cast<double>(s) * s;
    const double rms = std::sqrt(power / static_cast<double>(std::max<size_t>(1, clip.size())));
    std::mt19937 rng(seed);
    std::normal_distribution<double> noise(0, rms);  // 0 dB: noise as loud as the music
    for (int16_t &s : clip)
        s = static_cast<int16_t>(std::clamp(std::lround(s + noise(rng)), -32768l, 32767l));
    return clip;
}

} // namespace

int main(int argc, char **argv)
{
    std::string corpus, db, storeKind = "segment";
    std::vector<double> hours = {10, 100, 1000};
    double batchHours = 1, budgetMinutes = 30, commonFactor = -1, progressHours = 0;
    unsigned jobs = 6;
    int leading = 0;
    uint64_t windowVotes = 0;
    bool queryOnly = false, longQueries = true, compactFirst = false, reopenEach = false;
    for (int i = 1; i + 1 < argc; i += 2) {
        const std::string k = argv[i], v = argv[i + 1];
        if (k == "--corpus")
            corpus = v;
        else if (k == "--db")
            db = v;
        else if (k == "--store")
            storeKind = v;
        else if (k == "--batch-hours")
            batchHours = std::stod(v);
        else if (k == "--budget-minutes")
            budgetMinutes = std::stod(v);
        else if (k == "--long-queries")
            longQueries = v == "1";
        else if (k == "--query-only")
            queryOnly = v == "1";
        else if (k == "--common-factor")
            commonFactor = std::stod(v);
        else if (k == "--leading")
            leading = std::stoi(v);
        else if (k == "--window-votes")
            windowVotes = static_cast<uint64_t>(std::stod(v));
        else if (k == "--compact")
            compactFirst = v == "1";
        else if (k == "--reopen-each")
            reopenEach = v == "1";
        else if (k == "--progress-hours")
            progressHours = std::stod(v);
        else if (k == "--jobs")
            jobs = static_cast<unsigned>(std::stoi(v));
        else if (k == "--hours") {
            hours.clear();
            std::stringstream ss(v);
            for (std::string x; std::getline(ss, x, ',');)
                hours.push_back(std::stod(x));
        }
    }
    if (corpus.empty() || db.empty() || hours.empty()) {
        std::fprintf(stderr,
                     "usage: %s --corpus LIST --db PATH [--store segment|sqlite|postgres] [--hours 10,100,1000]\n"
                     "       [--batch-hours 1] [--budget-minutes 30] [--jobs 6] [--query-only 1] [--long-queries 0]\n"
                     "       [--compact 1] [--common-factor K] [--leading K] [--window-votes N] [--progress-hours H]\n"
                     "       [--reopen-each 1]   (what each does: the comment at the top of catalogue_scale_bench.cpp)\n",
                     argv[0]);
        return 2;
    }
    std::sort(hours.begin(), hours.end());
    audio::silenceDecoderLog();

    // Real tracks: decoded and fingerprinted in parallel.
    const std::vector<std::string> paths = readList(corpus);
    std::vector<std::vector<int16_t>> audio(paths.size());
    std::vector<std::vector<Landmark>> records(paths.size());
    {
        std::vector<std::thread> pool;
        for (unsigned j = 0; j < jobs; ++j)
            pool.emplace_back([&, j] {
                for (size_t i = j; i < paths.size(); i += jobs) {
                    audio[i] = decode(paths[i]);
                    records[i] = index::collectLandmarks(audio[i]);
                }
            });
        for (auto &t : pool)
            t.join();
    }
    std::vector<size_t> members, others;
    for (size_t i = 0; i < paths.size(); ++i)
        (i % 4 == 3 ? others : members).push_back(i);
    std::vector<std::vector<Landmark>> memberRecords;
    for (size_t i : members)
        memberRecords.push_back(records[i]);
    const index::bench::CatalogueModel model(memberRecords);
    std::printf("%s\n", model.describe(kRate).c_str());

    const auto open = [&] {
        if (storeKind == "postgres")
            return index::openPostgresStore(db, {.createAtRate = kRate, .requireRate = kRate});
        if (storeKind == "sqlite")
            return index::openSqliteStore(db, {.createAtRate = kRate, .requireRate = kRate});
        return index::openSegmentStore(db, {.createAtRate = kRate, .requireRate = kRate});
    };
    auto store = open();
    std::map<size_t, int64_t> memberId;  // corpus index -> track id
    if (queryOnly) {
        // An index this bench built before: its members found by path, one
        // report at its size.
        const std::vector<index::TrackInfo> tracks = store->tracks();
        for (const index::TrackInfo &t : tracks)
            for (size_t m : members)
                if (t.meta.path == paths[m])
                    memberId[m] = t.id;
        // An index built from another copy of the corpus: by file name.
        if (memberId.empty())
            for (const index::TrackInfo &t : tracks)
                for (size_t m : members)
                    if (std::filesystem::path(t.meta.path).filename() == std::filesystem::path(paths[m]).filename())
                        memberId[m] = t.id;
        hours = {store->stats().seconds / 3600};
    } else if (!store->tracks().empty()) {
        std::fprintf(stderr, "%s is not empty: the bench builds its catalogue from nothing\n", db.c_str());
        return 2;
    }

    // Real members are spread over the first tenth of the first report size.
    const double memberSpan = hours.front() * 3600 * 0.1;
    std::vector<double> memberAt;
    for (size_t k = 0; k < members.size(); ++k)
        memberAt.push_back(memberSpan * static_cast<double>(k) / static_cast<double>(members.size()));

    std::printf("store %s (%s), batches of %.1f h, report at", storeKind.c_str(), index::redactedConnection(db).c_str(),
                batchHours);
    for (double h : hours)
        std::printf(" %g", h);
    std::printf(" h\n\n");
    std::printf("| audio h | tracks | records M | MB | MB/h | store audio s/s | lookup+vote ms median | p95 |"
                " lookup alone ms median | whole query ms median | p95 | postings/query | ns/posting |"
                " top 10%% hashes' share | query peak RSS MB | members found | wrong | others matched |\n|");
    for (int c = 0; c < 18; ++c)
        std::printf("---|");
    std::printf("\n");
    std::fflush(stdout);

    double stored = queryOnly ? hours.front() * 3600 : 0, storeWall = 0, sinceAudio = 0;
    uint64_t synthetic = 0;
    size_t nextMember = 0;
    const double started = now();
    double progressAudio = 0, progressWall = 0, nextProgress = progressHours * 3600;
    for (double target : hours) {
        bool outOfTime = false;
        while (stored < target * 3600) {
            // One batch: synthetic tracks made in parallel, with the real
            // members whose turn has come, in order.
            std::vector<uint64_t> ids;
            double batchSeconds = 0;
            while (batchSeconds < batchHours * 3600 && stored + batchSeconds < target * 3600) {
                ids.push_back(synthetic);
                batchSeconds += model.trackFrames(synthetic) * (double{index::kHopSamples} / kRate);
                ++synthetic;
            }
            std::vector<std::vector<Landmark>> made(ids.size());
            std::vector<std::thread> pool;
            for (unsigned j = 0; j < jobs; ++j)
                pool.emplace_back([&, j] {
                    for (size_t i = j; i < ids.size(); i += jobs)
                        made[i] = model.track(ids[i]);
                });
            for (auto &t : pool)
                t.join();
            std::vector<index::TrackToAdd> batch;
            std::vector<size_t> batchMembers;
            double running = stored;
            for (size_t i = 0; i < ids.size(); ++i) {
                while (nextMember < members.size() && memberAt[nextMember] <= running) {
                    const size_t m = members[nextMember++];
                    const double seconds = static_cast<double>(audio[m].size()) / kRate;
                    batch.push_back({{paths[m], "", "", seconds, std::hash<std::string>{}(paths[m])}, records[m]});
                    batchMembers.push_back(m);
                    running += seconds;
                }
                const double seconds = model.trackFrames(ids[i]) * (double{index::kHopSamples} / kRate);
                batch.push_back({{"synthetic/" + std::to_string(ids[i]), "", "", seconds, 0x5EED000000000000ull + ids[i]},
                                 made[i]});
                running += seconds;
            }
            const double t0 = now();
            const auto results = store->addTracks(batch);
            storeWall += now() - t0;
            progressWall += now() - t0;
            progressAudio += running - stored;
            size_t k = 0;
            for (size_t i = 0; i < batch.size(); ++i)
                if (!batch[i].meta.path.starts_with("synthetic/"))
                    memberId[batchMembers[k++]] = results[i].id;
            sinceAudio += running - stored;
            stored = running;
            if (progressHours > 0 && stored >= nextProgress) {
                const index::StoreStats s = store->stats();
                std::printf("progress: %.0f h stored, %.1f min, %.0f audio s/s since the previous line, %.0f MB\n",
                            stored / 3600, (now() - started) / 60, progressAudio / std::max(1e-9, progressWall),
                            static_cast<double>(s.bytes) / 1e6);
                std::fflush(stdout);
                progressAudio = progressWall = 0;
                while (nextProgress <= stored)
                    nextProgress += progressHours * 3600;
            }
            if ((now() - started) / 60 > budgetMinutes) {
                outOfTime = true;
                break;
            }
        }

        // Queries, against the store as a new process opens it.
        if (compactFirst)
            store->compact();
        store.reset();
        std::vector<Query> queries;
        for (size_t k = 0; k < members.size(); ++k) {
            const size_t m = members[k];
            if (!memberId.count(m))
                continue;
            for (int length : {5, 10})
                for (int noisy : {0, 1})
                    for (int which : {0, 1}) {
                        const size_t total = audio[m].size();
                        const size_t len = static_cast<size_t>(length) * kRate;
                        if (total < len + kRate)
                            continue;
                        const size_t start = (total - len) * (which ? 2 : 1) / 3;
                        std::vector<int16_t> clip(audio[m].begin() + static_cast<long>(start),
                                                  audio[m].begin() + static_cast<long>(start + len));
                        if (noisy)
                            clip = withNoise(std::move(clip), static_cast<uint32_t>(m * 4 + which));
                        queries.push_back({"member " + std::to_string(length) + "s " + (noisy ? "0dB" : "clean"),
                                           std::move(clip), {}, memberId[m], static_cast<double>(start) / kRate});
                    }
        }
        for (size_t o : others) {
            for (int length : {5, 10, 60}) {
                if (length == 60 && !longQueries)
                    continue;
                const size_t len = static_cast<size_t>(length) * kRate;
                if (audio[o].size() < len)
                    continue;
                const size_t start = (audio[o].size() - len) / 2;
                queries.push_back({"other " + std::to_string(length) + "s",
                                   {audio[o].begin() + static_cast<long>(start),
                                    audio[o].begin() + static_cast<long>(start + len)},
                                   {},
                                   0,
                                   0});
            }
            if (longQueries)
                queries.push_back({"other whole", audio[o], {}, 0, 0});
        }
        const long baseKb = statusKb("VmRSS:");
        resetPeakMemory();
        store = open();
        // Asked once, as identify does: the threshold follows the index's size.
        const double indexSeconds = store->stats().seconds;
        std::vector<double> lookupMs, wholeMs;
        int found = 0, wrong = 0, memberQueries = 0, otherMatched = 0;
        // The split of resident memory, read every millisecond by a thread
        // of its own (the kernel keeps a peak of the sum only).
        std::atomic<bool> querying{true};
        std::atomic<long> anonPeakKb{0}, filePeakKb{0};
        std::thread memoryWatch([&] {
            while (querying) {
                anonPeakKb = std::max(anonPeakKb.load(), statusKb("RssAnon:"));
                filePeakKb = std::max(filePeakKb.load(), statusKb("RssFile:"));
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
            }
        });
        double tenHeld = 0, tenCounted = 0;  // votes of the 10 s clips: held by the index, counted
        std::map<std::string, std::pair<int, int>> byKind;  // kind -> (right or clean, asked)
        for (Query &q : queries) {
            if (reopenEach) {
                store.reset();
                store = open();
            }
            const double t0 = now();
            q.records = index::collectLandmarks(q.samples);
            const double t1 = now();
            const index::MatchResult r = index::matchLandmarks(*store, q.records, {.top = 1, .indexSeconds = indexSeconds, .commonHashFactor = commonFactor, .leadingTracks = leading, .windowVotes = windowVotes}, kRate);
            const double t2 = now();
            lookupMs.push_back((t2 - t1) * 1e3);
            wholeMs.push_back((t2 - t0) * 1e3);
            auto &kind = byKind[q.kind];
            if (q.kind.find(" 10s") != std::string::npos) {
                tenHeld += static_cast<double>(r.votes);
                tenCounted += static_cast<double>(r.countedVotes);
            }
            ++kind.second;
            if (q.track) {
                ++memberQueries;
                const bool right = !r.matches.empty() && r.matches.front().track == q.track &&
                                   std::abs(r.matches.front().offsetSeconds - q.start) < 1.0;
                found += right;
                kind.first += right;
                wrong += !r.matches.empty() && !right;
            } else {
                otherMatched += !r.matches.empty();
                kind.first += r.matches.empty();
            }
        }
        querying = false;
        memoryWatch.join();
        const long peakKb = statusKb("VmHWM:");
        // The 10 s clips again: the store's lookup alone, with a sink that
        // only counts, and how the postings spread over the query's hashes.
        std::vector<double> tenSecondMs, tenWholeMs, aloneMs, countingMs;
        double postings = 0, topShare = 0;
        for (size_t i = 0; i < queries.size(); ++i) {
            if (queries[i].kind.find(" 10s") == std::string::npos)
                continue;
            tenSecondMs.push_back(lookupMs[i]);
            tenWholeMs.push_back(wholeMs[i]);
            std::vector<uint32_t> hashes;
            for (const Landmark &l : queries[i].records)
                hashes.push_back(l.hash);
            std::sort(hashes.begin(), hashes.end());
            hashes.erase(std::unique(hashes.begin(), hashes.end()), hashes.end());
            std::map<uint32_t, uint64_t> perHash;
            // The first step of the matcher's lookup: every hash found in
            // every segment, its count of postings read (before the lookups
            // below bring the same pages into the caches).
            const double c0 = now();
            store->beginLookup(hashes);
            countingMs.push_back((now() - c0) * 1e3);
            const double t0 = now();
            uint64_t n = 0;
            store->lookup(hashes, [&](uint32_t, int64_t, uint32_t) { ++n; });
            aloneMs.push_back((now() - t0) * 1e3);
            store->lookup(hashes, [&](uint32_t h, int64_t, uint32_t) { ++perHash[h]; });
            std::vector<uint64_t> counts;
            for (const auto &[h, c] : perHash)
                counts.push_back(c);
            std::sort(counts.rbegin(), counts.rend());
            uint64_t top = 0;
            for (size_t k = 0; k < std::max<size_t>(1, hashes.size() / 10) && k < counts.size(); ++k)
                top += counts[k];
            postings += static_cast<double>(n);
            topShare += n ? static_cast<double>(top) / static_cast<double>(n) : 0;
        }
        const double postingsPerQuery = postings / static_cast<double>(std::max<size_t>(1, tenSecondMs.size()));
        topShare /= static_cast<double>(std::max<size_t>(1, tenSecondMs.size()));
        const index::StoreStats s = store->stats();
        const double audioHours = s.seconds / 3600, mb = static_cast<double>(s.bytes) / 1e6;
        std::printf("| %.0f | %lld | %.1f | %.0f | %.2f | %.0f | %.2f | %.2f | %.2f | %.2f | %.2f | %.0f | %.1f |"
                    " %.0f%% | %.0f | %d/%d | %d | %d/%zu |\n",
                    audioHours, static_cast<long long>(s.tracks), static_cast<double>(s.records) / 1e6, mb,
                    mb / audioHours, storeWall > 0 ? sinceAudio / storeWall : 0.0, percentile(tenSecondMs, 50), percentile(tenSecondMs, 95),
                    percentile(aloneMs, 50), percentile(tenWholeMs, 50), percentile(tenWholeMs, 95), postingsPerQuery,
                    percentile(tenSecondMs, 50) * 1e6 / std::max(1.0, postingsPerQuery), 100 * topShare,
                    static_cast<double>(peakKb - baseKb) / 1024, found, memberQueries, wrong, otherMatched,
                    queries.size() - static_cast<size_t>(memberQueries));
        std::printf("|  | by kind:");
        for (const auto &[kind, counts] : byKind)
            std::printf(" %s %d/%d;", kind.c_str(), counts.first, counts.second);
        std::printf(" (members: found; others: not matched); 10 s clips' votes counted: %.0f%% of %.0f |\n",
                    tenHeld > 0 ? 100 * tenCounted / tenHeld : 0.0, tenHeld / std::max<size_t>(1, tenSecondMs.size()));
        // Lookup + vote by the clip's length, members and the rest apart:
        // noisy members and non-members are the ones that widen.
        std::map<std::string, std::vector<double>> byLength;
        for (size_t i = 0; i < queries.size(); ++i) {
            const std::string &k = queries[i].kind;
            const size_t from = k.find(' ') + 1, to = k.find(' ', from);
            byLength[k.substr(0, to == std::string::npos ? k.size() : to)].push_back(lookupMs[i]);
        }
        std::printf("|  | lookup+vote ms median / p95 by clip:");
        for (const auto &[k, ms] : byLength)
            std::printf(" %s %.2f / %.2f;", k.c_str(), percentile(ms, 50), percentile(ms, 95));
        std::printf(" |\n");
        std::printf("|  | 10 s clips' counts of postings (every hash found, nothing decoded): median %.2f ms,"
                    " p95 %.2f ms |\n", percentile(countingMs, 50), percentile(countingMs, 95));
        std::printf("|  | query phase resident memory: peak %.0f MB in all; at most %.0f MB"
                    " anonymous and %.0f MB of mapped files (the bench's own before the queries: %.0f MB) |\n",
                    static_cast<double>(peakKb) / 1024, static_cast<double>(anonPeakKb.load()) / 1024,
                    static_cast<double>(filePeakKb.load()) / 1024, static_cast<double>(baseKb) / 1024);
        std::fflush(stdout);
        sinceAudio = 0;
        storeWall = 0;
        if (outOfTime) {
            std::printf("stopped: over the budget of %.0f minutes\n", budgetMinutes);
            break;
        }
    }
    std::printf("\n%.1f minutes in all\n", (now() - started) / 60);
    return 0;
}
