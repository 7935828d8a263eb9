/*
 * Answers HTTP requests on a fingerprint index: it identifies uploads, draws matches, lists, adds
 * and removes tracks and follows live streams. route chooses by path and method, checks the token
 * for writes, and wraps the handlers so that their exceptions become responses. A handler for an
 * upload borrows a worker, takes the thread's scratch buffers, decodes the body to the index's
 * rate and then queries or changes the store. Reading and writing draw on separate pools of open
 * stores, while a live stream owns its store. The cached index size is shared by the handlers and
 * dropped after a change.
 */
#include "identification_service.h"

#include <charconv>
#include <cmath>
#include <cstring>
#include <mutex>
#include <nlohmann/json.hpp>
#include <sstream>
#include <vector>

#include "audio/audio_landmarks.h"
#include "audio/audio_source.h"
#include "audio/query_landmarks.h"
#include "clip_identifier.h"
#include "index/content_hash.h"
#include "index/duplicate_finder.h"
#include "index/index_size_cache.h"
#include "index/landmark_collector.h"
#include "index/matcher.h"
#include "index_report.h"
#include "index_store_open.h"
#include "match_writer.h"
#include "monitor_session.h"
#include "plot/picture_module.h"
#include "plot_command.h"
#include "serve/service_page.h"

namespace sonmark::cli {
namespace {

using serve::errorResponse;
using serve::HttpRequest;
using serve::HttpResponse;
using serve::Route;

// Compact output. The replace handler turns invalid UTF-8, which a client's name or a tag may
// hold, into replacement characters; the default handler would throw.
std::string dump(const nlohmann::json& j) { return j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace); }

HttpResponse json(int status, const nlohmann::json& j) { return {status, "application/json", dump(j), {}}; }

// Raw samples at `rate` become a WAV file, so that the decoder resamples
// them to the index's rate exactly as it does every other upload.
void wavFromRaw(std::string_view raw, int rate, std::string& wav) {
    // The header takes 44 bytes: 12 for RIFF and WAVE, 24 for the fmt chunk, 8 to open the data
    // chunk. Assigning also drops what an earlier upload left in the buffer.
    wav.assign(44, '\0');
    const auto put32 = [&](size_t at, uint32_t v) {
        // WAV numbers are little-endian, written byte by byte whatever the host's order: 44100 is
        // 0xAC44 and becomes 44 AC 00 00.
        for (int i = 0; i < 4; ++i) wav[at + i] = static_cast<char>((v >> (8 * i)) & 0xff);
    };
    const auto put16 = [&](size_t at, uint16_t v) {
        wav[at] = static_cast<char>(v & 0xff);
        wav[at + 1] = static_cast<char>(v >> 8);
    };
    std::memcpy(wav.data(), "RIFF", 4);
    // The RIFF size leaves out its own first 8 bytes: 1000 bytes of samples give 1036.
    put32(4, static_cast<uint32_t>(36 + raw.size()));
    std::memcpy(wav.data() + 8, "WAVEfmt ", 8);
    put32(16, 16);
    put16(20, 1);  // PCM
    put16(22, 1);  // mono
    put32(24, static_cast<uint32_t>(rate));
    // Bytes per second, 2 for each mono sample: 32000 at a rate of 16000.
    put32(28, static_cast<uint32_t>(rate) * 2);
    // Bytes per sample frame, then bits per sample.
    put16(32, 2);
    put16(34, 16);
    std::memcpy(wav.data() + 36, "data", 4);
    put32(40, static_cast<uint32_t>(raw.size()));
    wav.append(raw);
}

// Buffers of the size of an upload, kept by each thread between its requests
// (a thread serves one at a time), so that a query allocates none of them
// afresh; one grown past kKeptBytes by a long upload is given back after it.
class ThreadScratch {
public:
    static constexpr size_t kKeptBytes = 8u << 20;

    ThreadScratch() : buffers_(mine()) {
        // Clearing keeps the capacity for reuse, and decode counts on samples starting out empty.
        buffers_.samples.clear();
        buffers_.wav.clear();
    }
    ~ThreadScratch() {
        if (buffers_.samples.capacity() * sizeof(int16_t) > kKeptBytes) buffers_.samples = {};
        if (buffers_.wav.capacity() > kKeptBytes) buffers_.wav = std::string();
    }
    ThreadScratch(const ThreadScratch&) = delete;
    ThreadScratch& operator=(const ThreadScratch&) = delete;

    std::vector<int16_t>& samples() { return buffers_.samples; }
    std::string& wav() { return buffers_.wav; }

private:
    struct Buffers {
        std::vector<int16_t> samples;  // decoded
        std::string wav;               // raw samples given a WAV header
    };
    // Every ThreadScratch on a thread shares these buffers, so only one may be in use there at a
    // time: constructing a second would empty the samples that the first one's Upload still points
    // to.
    static Buffers& mine() {
        thread_local Buffers buffers;
        return buffers;
    }
    Buffers& buffers_;
};

// Query values: absent gives the fallback; a value that does not parse or
// lies outside the range throws BadRequest.
struct BadRequest : std::runtime_error {
    using std::runtime_error::runtime_error;
};

std::string fixedSeconds(double s) {
    char text[32];
    // %g drops trailing zeros, so 15.0 reads "15".
    std::snprintf(text, sizeof text, "%g", s);
    return text;
}

// The fallback is not held to the range. Callers use this for threshold, where a missing value
// gives 0 although a given one must be at least 1.
long long integerParameter(const HttpRequest& r, const std::string& name, long long fallback, long long lo,
                           long long hi) {
    const auto it = r.query.find(name);
    if (it == r.query.end()) return fallback;
    long long value = 0;
    // The number has to fill the whole value: "12x", " 12", "+5" and an empty value are refused,
    // as is one that overflows.
    const auto [end, ec] = std::from_chars(it->second.data(), it->second.data() + it->second.size(), value);
    if (ec != std::errc() || end != it->second.data() + it->second.size() || value < lo || value > hi)
        throw BadRequest(name + " must be an integer from " + std::to_string(lo) + " to " + std::to_string(hi));
    return value;
}

bool flagParameter(const HttpRequest& r, const std::string& name) {
    const auto it = r.query.find(name);
    if (it == r.query.end()) return false;
    // A bare name with no value counts as set.
    if (it->second.empty() || it->second == "1" || it->second == "true") return true;
    if (it->second == "0" || it->second == "false") return false;
    throw BadRequest(name + " must be 1, true, 0 or false");
}

std::string textParameter(const HttpRequest& r, const std::string& name, const std::string& fallback) {
    const auto it = r.query.find(name);
    return it == r.query.end() ? fallback : it->second;
}

// Constant time in the length of the secret, whatever the guess.
bool sameSecret(const std::string& guess, const std::string& secret) {
    // A different length is recorded as a mismatch from the start, so a guess that merely begins
    // with the secret fails. The loop gathers differences without stopping at the first.
    unsigned char diff = guess.size() == secret.size() ? 0 : 1;
    for (size_t i = 0; i < secret.size(); ++i)
        diff |= static_cast<unsigned char>(secret[i] ^ (i < guess.size() ? guess[i] : 0));
    return diff == 0;
}

// One open store and one library handle, lent to one request at a time.
struct Worker {
    std::unique_ptr<index::FingerprintStore> store;
    index::LandmarkCollector collector;
};

// Keeps idle workers for reuse and opens another when none is free, so it grows to the largest
// number of requests served at once. There is no upper limit and nobody waits for a worker.
class WorkerPool {
public:
    WorkerPool(std::string db, bool readOnly) : db_(std::move(db)), readOnly_(readOnly) {}

    class Lease {
    public:
        Lease(WorkerPool& pool, std::unique_ptr<Worker> worker) : pool_(pool), worker_(std::move(worker)) {}
        // Gives the worker back on every way out of a handler, exceptions included; after discard
        // there is nothing left to give. The pool must outlive its leases.
        ~Lease() {
            if (worker_) pool_.give(std::move(worker_));
        }
        // Neither copied nor moved, so a worker is returned once. borrow can still return a lease
        // by value because it is built in place.
        Lease(const Lease&) = delete;
        Lease& operator=(const Lease&) = delete;
        Worker* operator->() const { return worker_.get(); }
        // A worker whose store failed is not lent again.
        void discard() { worker_.reset(); }

    private:
        WorkerPool& pool_;
        std::unique_ptr<Worker> worker_;
    };

    Lease borrow() {
        {
            std::lock_guard lock(mutex_);
            if (!idle_.empty()) {
                // The worker returned last is lent first.
                auto worker = std::move(idle_.back());
                idle_.pop_back();
                return Lease(*this, std::move(worker));
            }
        }
        // Opened outside the lock, so a slow open does not hold up other threads borrowing or
        // returning. If it throws, the new worker is destroyed and the pool stays as it was.
        auto worker = std::make_unique<Worker>();
        worker->store = openIndex({.path = db_, .readOnly = readOnly_});
        return Lease(*this, std::move(worker));
    }

private:
    void give(std::unique_ptr<Worker> worker) {
        std::lock_guard lock(mutex_);
        idle_.push_back(std::move(worker));
    }

    std::string db_;
    bool readOnly_;
    std::mutex mutex_;
    std::vector<std::unique_ptr<Worker>> idle_;
};

// The decoded samples of an upload at the index's rate, or the answer that
// refuses it.
struct Upload {
    // Valid only while that scratch object lives and its samples are left alone.
    std::span<const int16_t> samples;  // in the request's ThreadScratch
    std::string name;
    bool cut = false;  // the upload went on past what was decoded
    // When set, it is the whole answer and the samples are not to be used.
    std::optional<HttpResponse> refusal;
};

// Events of a live stream as Server-Sent Events: "event: start|end" and the
// JSON object of `sonmark monitor --format json`.
class MonitorStream final : public serve::StreamHandler {
public:
    MonitorStream(std::unique_ptr<index::FingerprintStore> store, const index::MonitorOptions& options)
        : store_(std::move(store)),
          session_(*store_, options, [this](const index::SegmentEvent& e, const index::TrackInfo& t) {
              // Events collect here while the session runs and leave with the next onData or
              // onEnd. The blank line ends each one, as Server-Sent Events require.
              pending_ += std::string("event: ") + (e.kind == index::SegmentEvent::Kind::kStart ? "start" : "end") +
                          "\ndata: " + monitorEventJson(e, t) + "\n\n";
          }) {}

    std::string contentType() const override { return "text/event-stream"; }

    std::string onData(std::string_view data) override {
        // Samples may be cut anywhere, even inside one.
        carry_.append(data);
        // Five bytes in carry_ make two samples; the fifth stays behind and becomes the low byte
        // of the first sample in the next piece.
        const size_t whole = carry_.size() / 2;
        samples_.resize(whole);
        // Each byte passes through unsigned char, or a low byte above 127 would be sign-extended
        // over the high one. The bytes FE FF give 0xFFFE, which is -2.
        for (size_t i = 0; i < whole; ++i)
            samples_[i] = static_cast<int16_t>(static_cast<uint16_t>(static_cast<unsigned char>(carry_[2 * i])) |
                                               static_cast<uint16_t>(static_cast<unsigned char>(carry_[2 * i + 1])) << 8);
        carry_.erase(0, whole * 2);
        session_.feed(samples_);
        // Hands over the collected events and leaves pending_ empty, so no event is sent twice.
        // The result is empty when nothing happened.
        return std::exchange(pending_, {});
    }

    std::string onEnd() override {
        // Has to run before pending_ is taken, so that events raised by finishing still go out
        // ahead of the done event. A half sample left in carry_ is dropped.
        session_.finish();
        return std::exchange(pending_, {}) + "event: done\ndata: {}\n\n";
    }

private:
    // Declared before session_, which is built on a reference to the store: members are
    // constructed in this order and destroyed in reverse.
    std::unique_ptr<index::FingerprintStore> store_;
    MonitorSession session_;
    std::string pending_;
    std::string carry_;
    std::vector<int16_t> samples_;
};

}  // namespace

struct IdentificationService::Impl {
    ServiceOptions options;
    WorkerPool pool;     // for queries: read-only, so a read-only index serves too
    WorkerPool writers;  // for adding and removing, opened at the first write
    // For every query's threshold, as `sonmark identify` asks it once:
    // dropped at each write of this service, asked again after a few
    // seconds for writes of other processes.
    index::IndexSizeCache indexSize;
    int rate = 0;

    // Borrowing here opens the index when the service is built and leaves that store idle in the
    // pool for the first query. rate is set once and only read afterwards, so handlers on several
    // threads use it without a lock.
    explicit Impl(const ServiceOptions& o) : options(o), pool(o.db, true), writers(o.db, false) {
        auto lease = pool.borrow();
        rate = lease->store->settings().sampleRate;
    }

    // Decodes the body: an audio file in any format the decoder reads, or
    // with raw=1 signed 16-bit little-endian mono samples at `rate` (default
    // the index's).
    // limitSeconds: how much of the upload is decoded. A clip to identify is
    // cut there, as `sonmark identify --clip-seconds` cuts it (cut = true); a
    // track to add that is longer is refused.
    Upload decode(const HttpRequest& r, double limitSeconds, bool cut, ThreadScratch& scratch) const {
        // Problems with the body come back as a refusal, while a bad raw or rate parameter throws
        // BadRequest; callers have to allow for both.
        Upload upload;
        upload.name = textParameter(r, "name", "upload");
        if (r.body.empty()) {
            upload.refusal = errorResponse(400, "the body is empty: send an audio file");
            return upload;
        }
        std::string_view bytes(r.body);
        if (flagParameter(r, "raw")) {
            // Without a rate the samples are taken to be at the index's own.
            const int rawRate = static_cast<int>(integerParameter(r, "rate", rate, 1000, 384000));
            if (r.body.size() % 2) {
                upload.refusal = errorResponse(400, "raw samples are 2 bytes each: the body has an odd length");
                return upload;
            }
            // The size alone gives the length of raw samples, so a track that is too long is
            // refused before anything is copied: 960000 bytes at 8000 Hz are 60 s. A clip to be
            // cut goes on to the decoder.
            if (!cut && static_cast<double>(r.body.size()) / 2 / rawRate > limitSeconds) {
                upload.refusal = tooLong(limitSeconds);
                return upload;
            }
            wavFromRaw(r.body, rawRate, scratch.wav());
            bytes = scratch.wav();
        }
        std::vector<int16_t>& samples = scratch.samples();
        // Tells the catch below whether the failure came on opening or later, while reading.
        bool opened = false;
        try {
            // Decoded where it lies: the body is not copied to be read.
            const auto source = audio::openAudioSource(
                std::span(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size()), upload.name,
                {.rate = rate});
            opened = true;
            // Counted at the index's rate, since the decoder delivers samples at that rate: 15 s
            // at 8000 Hz are 120000 samples.
            const size_t limit = static_cast<size_t>(limitSeconds * rate);
            constexpr size_t kStep = size_t{1} << 15;
            for (;;) {
                // The buffer grows by a step of 32768 samples, is read into, and shrinks to what
                // really arrived. A read of nothing is the end of the audio.
                const size_t had = samples.size();
                samples.resize(had + kStep);
                const size_t n = source->read(std::span(samples.data() + had, kStep));
                samples.resize(had + n);
                if (n == 0) break;
                // Tested after each read, so an upload of exactly the limit passes uncut, and the
                // buffer runs past the limit by one step at most. With a limit of 120000 and full
                // reads, the fourth step reaches 131072 and is trimmed.
                if (samples.size() > limit) {
                    if (!cut) {
                        upload.refusal = tooLong(limitSeconds);
                        return upload;
                    }
                    samples.resize(limit);
                    upload.cut = true;
                    break;
                }
            }
        } catch (const audio::AudioSourceError& e) {
            // The same object `identify --format json` prints for a clip it
            // cannot read: 415 when it is no audio at all, 422 when it is
            // damaged part-way.
            upload.refusal = json(opened ? 422 : 415, {{"clip", upload.name}, {"error", e.reason()}});
            return upload;
        }
        // Set only after the last resize, because growing the vector may move its storage and
        // leave an earlier span dangling.
        upload.samples = samples;
        if (samples.empty())
            upload.refusal = json(422, {{"clip", upload.name}, {"error", "the body holds no audio samples"}});
        return upload;
    }

    // The clip_seconds parameter: as identify's --clip-seconds.
    static double clipSeconds(const HttpRequest& r) {
        // Whole seconds only, from 1 to 3600.
        return static_cast<double>(integerParameter(r, "clip_seconds", static_cast<long long>(kDefaultClipSeconds), 1, 3600));
    }

    HttpResponse tooLong(double limitSeconds) const {
        char text[96];
        std::snprintf(text, sizeof text, "the track is longer than the limit of %g s", limitSeconds);
        return errorResponse(413, text);
    }

    HttpResponse identify(const HttpRequest& r) {
        // These options are read before a worker is borrowed, so a bad value among them costs no
        // store. A threshold of 0 stands for none given.
        IdentifyOptions identify{.top = static_cast<int>(integerParameter(r, "top", 1, 1, 1000)),
                                       .threshold = static_cast<int>(integerParameter(r, "threshold", 0, 1, 1000000)),
                                       .speedSearch = flagParameter(r, "speed_search")};
        identify.clipSeconds = clipSeconds(r);
        identify.morePhases = flagParameter(r, "more_phases");
        // verify=0: as identify --no-verify (the check is on by default).
        identify.verify = !r.query.contains("verify") || flagParameter(r, "verify");
        auto lease = pool.borrow();
        ThreadScratch scratch;
        // An overlong clip is cut to its first clipSeconds here, not refused.
        Upload upload = decode(r, identify.clipSeconds, true, scratch);
        if (upload.refusal) return *upload.refusal;
        try {
            // The size of the index enters into the threshold, so it has to be set before the
            // samples are identified.
            identify.indexSeconds = indexSize.seconds(*lease->store);
            const ClipAnswer answer =
                identifySamples(*lease->store, upload.name, upload.samples, identify, lease->collector);
            std::ostringstream line;
            // The same JSON writer the command line uses, so both answers have one form. Its
            // closing newline is taken off below.
            makeMatchWriter("json", line)->write(answer);
            std::string body = line.str();
            if (!body.empty() && body.back() == '\n') body.pop_back();
            HttpResponse response{200, "application/json", std::move(body), {}};
            if (upload.cut)  // what identify says on standard error
                response.headers.emplace_back("Sonmark-Note", "identified from the clip's first " +
                                                                  fixedSeconds(identify.clipSeconds) +
                                                                  " s, the rest was not read");
            return response;
        } catch (const index::StoreError&) {
            // Must come before the exception leaves: otherwise the lease would return the failed
            // worker to the pool. The next borrow that finds none idle opens a fresh store.
            lease.discard();
            throw;
        }
    }

    HttpResponse matchPicture(const HttpRequest& r) {
        const int threshold = static_cast<int>(integerParameter(r, "threshold", 0, 1, 1000000));
        const int width = static_cast<int>(integerParameter(r, "width", 1200, 200, 4000));
        const int height = static_cast<int>(integerParameter(r, "height", 900, 200, 4000));
        auto lease = pool.borrow();
        ThreadScratch scratch;
        Upload upload = decode(r, clipSeconds(r), true, scratch);
        if (upload.refusal) return *upload.refusal;
        plot::MatchView view;
        view.clipName = upload.name;
        view.rate = rate;
        view.clipLandmarks = audio::queryLandmarks(upload.samples, lease->collector);
        // Held to at least one second: a clip of 0.3 s is given as 1, which keeps the picture's
        // time span away from zero.
        view.clipSeconds = std::max(1.0, static_cast<double>(upload.samples.size()) / rate);
        try {
            addBestTrack(*lease->store, view, threshold, indexSize.seconds(*lease->store));
        } catch (const index::StoreError&) {
            lease.discard();
            throw;
        }
        // Drawing needs only the view, not the store, so it stands outside the try block.
        return {200, "image/png", plot::pictureModule().matchPng(view, width, height), {}};
    }

    HttpResponse tracks() {
        auto lease = pool.borrow();
        nlohmann::json list = nlohmann::json::array();
        // The whole list is gathered before the answer is made; an empty index gives an empty
        // array.
        for (const auto& t : lease->store->tracks()) list.push_back(trackJson(t));
        return json(200, {{"tracks", list}});
    }

    HttpResponse stats() {
        auto lease = pool.borrow();
        return json(200, statsJson(lease->store->stats(), lease->store->settings()));
    }

    HttpResponse addTrack(const HttpRequest& r) {
        const std::string onDuplicate = textParameter(r, "on_duplicate", "report");
        // An unknown word is refused before a writer is borrowed and the upload decoded.
        if (onDuplicate != "report" && onDuplicate != "skip" && onDuplicate != "add")
            throw BadRequest("on_duplicate must be report, skip or add");
        auto lease = writers.borrow();
        ThreadScratch scratch;
        // With cut false, a track over the limit is refused with 413 and not stored in part.
        Upload upload = decode(r, options.maxTrackSeconds, false, scratch);
        if (upload.refusal) return *upload.refusal;
        const std::string title = textParameter(r, "title", "");
        // An upload has no file name of its own: the client names it, or the title does.
        const std::string path = textParameter(r, "path", title.empty() ? "upload" : "upload:" + title);
        // A borrowed collector may still hold landmarks of the upload before, which would be
        // stored with this track.
        lease->collector.reset();
        lease->collector.feed(upload.samples);
        index::ContentHash hash;
        // The hash covers the decoded samples, not the bytes of the body, so different files that
        // decode to the same samples share it.
        hash.feed(upload.samples);
        const index::TrackMeta meta{path, title, textParameter(r, "artist", ""),
                                    static_cast<double>(upload.samples.size()) / rate, hash.value()};
        const std::vector<index::Landmark> landmarks = lease->collector.landmarks();
        // As `index add --on-duplicate`: a track that identifies as an indexed
        // one is added and reported (report), not stored (skip), or added (add).
        std::optional<index::Duplicate> duplicate;
        // Looked up before the track is added, since afterwards it would find itself.
        if (onDuplicate != "add")
            duplicate = index::findDuplicate(*lease->store, landmarks, rate, std::nullopt,
                                             indexSize.seconds(*lease->store));
        nlohmann::json answer;
        if (duplicate && onDuplicate == "skip") {
            // The id is that of the track already indexed, as nothing new was stored.
            answer = {{"added", false}, {"track", duplicate->track}, {"path", path}};
        } else {
            const index::AddResult result = lease->store->addTrack(meta, landmarks);
            // The store may answer without adding, and then the index size has not changed and the
            // cached value stays.
            if (result.added) indexSize.invalidate();
            answer = {{"added", result.added}, {"track", result.id}, {"path", path}};
        }
        // Reported whether the track was skipped or added anyway, so the client can tell in both
        // cases.
        if (duplicate)
            answer["duplicate_of"] = {{"track", duplicate->track},
                                      {"offset", duplicate->offsetSeconds},
                                      {"score", duplicate->score}};
        // 201 only when a track was created; otherwise 200.
        return json(answer["added"].get<bool>() ? 201 : 200, answer);
    }

    HttpResponse removeTrack(int64_t id) {
        auto lease = writers.borrow();
        if (!lease->store->removeTrack(id)) return errorResponse(404, "no track " + std::to_string(id));
        // Reached only when a track was really removed; an unknown id leaves the cached size
        // alone.
        indexSize.invalidate();
        return json(200, {{"removed", id}});
    }

    std::unique_ptr<serve::StreamHandler> monitor(const HttpRequest& r) {
        // A stream reaches the session as plain samples with no decoder in between, so nothing
        // could recognise a format or resample. Hence raw must be stated and the rate must equal
        // the index's.
        if (!flagParameter(r, "raw"))
            throw BadRequest("a live stream is raw samples: add raw=1 (signed 16-bit little-endian mono at the index's rate)");
        if (integerParameter(r, "rate", rate, 1000, 384000) != rate)
            throw BadRequest("a live stream must be at the index's rate, " + std::to_string(rate) + " Hz");
        index::MonitorOptions monitorOptions;
        monitorOptions.sampleRate = rate;
        monitorOptions.threshold = static_cast<int>(integerParameter(r, "threshold", 0, 1, 1000000));
        // The stream gets a store of its own, owned by the handler, and so keeps no pooled worker
        // away from queries while it lasts.
        return std::make_unique<MonitorStream>(openIndex({.path = options.db, .readOnly = true}), monitorOptions);
    }

    // An empty result means the write may go on; otherwise the response says why not.
    std::optional<HttpResponse> checkWriter(const HttpRequest& r) const {
        // With no token configured, writes are turned off before any comparison is made.
        if (options.writeToken.empty())
            return errorResponse(403, "this server takes no changes: start it with a write token");
        const std::string authorization = r.header("authorization");
        const std::string prefix = "Bearer ";
        // Searching from position 0 makes this a test for the prefix at the very start. Missing
        // credentials get 401 with the scheme to use, a wrong token 403.
        if (authorization.rfind(prefix, 0) != 0)
            return HttpResponse{401, "application/json", dump({{"error", "a write needs the header Authorization: Bearer TOKEN"}}),
                                {{"WWW-Authenticate", "Bearer"}}};
        if (!sameSecret(authorization.substr(prefix.size()), options.writeToken))
            return errorResponse(403, "the write token is not right");
        return std::nullopt;
    }
};

IdentificationService::IdentificationService(const ServiceOptions& options) : impl_(std::make_unique<Impl>(options)) {}

// Defined here, where Impl is complete, because the unique_ptr must be able to delete it.
IdentificationService::~IdentificationService() = default;

// Paths are compared exactly, and the method is checked after the path, so a known path with the
// wrong method gives 405 and an unknown one 404. The routes refer to impl_, so the service must
// outlive them.
serve::Route IdentificationService::route(const HttpRequest& r) {
    Impl& s = *impl_;
    // Every handler answers a bad parameter with 400 and a failed store with 503.
    const auto guarded = [](auto handler) {
        // The wrapper runs after route has returned, so it holds the handler by value and catches
        // exceptions itself; a try block in route would be gone by then. Exceptions of other kinds
        // pass through.
        return [handler](const HttpRequest& request) -> HttpResponse {
            try {
                return handler(request);
            } catch (const BadRequest& e) {
                return errorResponse(400, e.what());
            } catch (const index::StoreError& e) {
                return errorResponse(503, e.what());
            }
        };
    };
    const auto methodNotAllowed = [](const char* allowed) {
        HttpResponse response = errorResponse(405, std::string("use ") + allowed);
        // A 405 answer has to name the methods that are allowed.
        response.headers.emplace_back("Allow", allowed);
        return Route::respond(response);
    };
    const std::string& path = r.path;
    const std::string& method = r.method;

    if (path == "/" || path == "/index.html") {
        if (method != "GET" && method != "HEAD") return methodNotAllowed("GET");
        return Route::respond(HttpResponse{200, "text/html; charset=utf-8", std::string(serve::servicePage()), {}});
    }
    if (path == "/healthz") {
        if (method != "GET") return methodNotAllowed("GET");
        return Route::respond(json(200, {{"status", "ok"}}));
    }
    if (path == "/v1/identify") {
        if (method != "POST") return methodNotAllowed("POST");
        return Route::readBody(guarded([&s](const HttpRequest& q) { return s.identify(q); }));
    }
    if (path == "/v1/match-picture") {
        if (method != "POST") return methodNotAllowed("POST");
        return Route::readBody(guarded([&s](const HttpRequest& q) { return s.matchPicture(q); }));
    }
    if (path == "/v1/stats") {
        if (method != "GET") return methodNotAllowed("GET");
        // These requests need no body, but they go the same way so that store failures are
        // answered by guarded.
        return Route::readBody(guarded([&s](const HttpRequest&) { return s.stats(); }));
    }
    if (path == "/v1/tracks") {
        if (method == "GET") return Route::readBody(guarded([&s](const HttpRequest&) { return s.tracks(); }));
        if (method != "POST") return methodNotAllowed("GET, POST");
        // The token is in the headers, so a refused writer is answered before the upload is taken
        // in.
        if (auto refusal = s.checkWriter(r)) return Route::respond(*refusal);
        return Route::readBody(guarded([&s](const HttpRequest& q) { return s.addTrack(q); }));
    }
    if (path.rfind("/v1/tracks/", 0) == 0) {
        const std::string idText = path.substr(std::strlen("/v1/tracks/"));
        int64_t id = 0;
        const auto [end, ec] = std::from_chars(idText.data(), idText.data() + idText.size(), id);
        // The id has to be the entire rest of the path: "12" is accepted, "12x" and an empty rest
        // give 404, whatever the method.
        if (ec != std::errc() || end != idText.data() + idText.size())
            return Route::respond(errorResponse(404, "no such path: " + path));
        if (method != "DELETE") return methodNotAllowed("DELETE");
        if (auto refusal = s.checkWriter(r)) return Route::respond(*refusal);
        // id is captured by value, as the local variable is gone when the handler runs.
        return Route::readBody(guarded([&s, id](const HttpRequest&) { return s.removeTrack(id); }));
    }
    if (path == "/v1/monitor") {
        if (method != "POST") return methodNotAllowed("POST");
        try {
            // The handler is created now, not when the stream starts, so a bad parameter or a
            // failed store can still be answered with an ordinary status.
            auto stream = s.monitor(r);
            // A lambda that held the unique_ptr itself could not be copied; sharing it makes the
            // callable copyable. The handler is moved out when called, so only the first call
            // yields a stream.
            auto shared = std::make_shared<std::unique_ptr<serve::StreamHandler>>(std::move(stream));
            return Route::stream([shared](const HttpRequest&) { return std::move(*shared); });
        } catch (const BadRequest& e) {
            return Route::respond(errorResponse(400, e.what()));
        } catch (const index::StoreError& e) {
            return Route::respond(errorResponse(503, e.what()));
        }
    }
    return Route::respond(errorResponse(404, "no such path: " + path));
}

}  // namespace sonmark::cli
