// --ab: this build's library and another build's, both loaded into this
// process, take turns on the same audio on one pinned core. Both see the same
// caches, clock and neighbours within milliseconds of each other, so the ratio
// of their CPU times holds still far better than runs in separate processes.
#include <dlfcn.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "api/sonmark.h"
#include "bench/core_pin.h"
#include "bench/cpu_clock.h"
#include "bench/figures.h"
#include "bench/round_ratios.h"
#include "bench/record_digest.h"

namespace sonmark::bench {

namespace {

constexpr int32_t kBlock = 4096;
constexpr size_t kBlocksPerTurn = 64;

// The four functions of one loaded copy of the library, and a handle of it.
struct LoadedLibrary {
    std::string path;
    Sonmarker* (*create)() = nullptr;
    void (*init)(Sonmarker*) = nullptr;
    void (*compute)(Sonmarker*, const int16_t*, int32_t, void*, int32_t*) = nullptr;
    void (*destroy)(Sonmarker*) = nullptr;
    Sonmarker* handle = nullptr;
    // Records of one turn, written back to back (pages are touched only as used).
    std::unique_ptr<unsigned char[]> output{new unsigned char[kBlocksPerTurn * SONMARK_OUTPUT_BYTES(kBlock)]};

    // RTLD_LOCAL keeps each copy's symbols to itself; the handle is never
    // closed, the process ends soon after.
    explicit LoadedLibrary(const std::string& file) : path(file) {
        void* library = dlopen(file.c_str(), RTLD_NOW | RTLD_LOCAL);
        if (library == nullptr) throw std::runtime_error(std::string("cannot load ") + dlerror());
        const auto symbol = [&](const char* name) {
            void* address = dlsym(library, name);
            if (address == nullptr) throw std::runtime_error(file + " has no " + name);
            return address;
        };
        create = reinterpret_cast<decltype(create)>(symbol("CreateSonmarker"));
        init = reinterpret_cast<decltype(init)>(symbol("InitSonmarker"));
        compute = reinterpret_cast<decltype(compute)>(symbol("ComputeSonmarks"));
        destroy = reinterpret_cast<decltype(destroy)>(symbol("DestroySonmarker"));
        handle = create();
        if (handle == nullptr) throw std::runtime_error("out of memory");
    }
    ~LoadedLibrary() { destroy(handle); }

    // CPU seconds of feeding samples in 4096-sample blocks; the records go
    // into digest afterwards, outside the timing.
    double feed(std::span<const int16_t> samples, RecordDigest& digest) {
        size_t used = 0;
        const double start = threadCpuSeconds();
        for (size_t at = 0; at < samples.size(); at += kBlock) {
            const auto count = static_cast<int32_t>(std::min<size_t>(kBlock, samples.size() - at));
            auto bytes = static_cast<int32_t>(SONMARK_OUTPUT_BYTES(kBlock));
            compute(handle, samples.data() + at, count, output.get() + used, &bytes);
            used += static_cast<size_t>(bytes);
        }
        const double seconds = threadCpuSeconds() - start;
        digest.add(output.get(), used);
        return seconds;
    }
};

// The file that the dynamic loader gave this program for the library.
std::string thisBuildsLibrary() {
    Dl_info info{};
    if (dladdr(reinterpret_cast<void*>(&CreateSonmarker), &info) == 0 || info.dli_fname == nullptr) {
        throw std::runtime_error("cannot find this build's libsonmark");
    }
    return std::filesystem::canonical(info.dli_fname).string();
}

// The control: a copy of this build's library under another name, so that it
// is loaded a second time as a baseline would be.
std::string copyOfThisBuildsLibrary() {
    const auto copy = std::filesystem::temp_directory_path() / ("sonmark-bench-control-" + std::to_string(getpid()) + ".so");
    std::filesystem::copy_file(thisBuildsLibrary(), copy, std::filesystem::copy_options::overwrite_existing);
    return copy.string();
}

}  // namespace

int runAbComparison(const BenchOptions& options) {
    const CorePin pin(options.cpu);
    const int cpu = pin.cpu();
    if (!pin.pinned()) throw std::runtime_error("cannot pin to cpu " + std::to_string(cpu));

    LoadedLibrary ours(thisBuildsLibrary());
    std::string baselineFile = options.baseline + "/libsonmark.so.0";
    if (options.abControl) {
        baselineFile = copyOfThisBuildsLibrary();
    } else if (!std::filesystem::exists(baselineFile)) {
        baselineFile = options.baseline + "/libsonmark.so";
    }
    LoadedLibrary baseline(baselineFile);
    if (options.abControl) std::filesystem::remove(baselineFile);  // stays mapped
    LoadedLibrary* const sides[2] = {&ours, &baseline};

    const std::vector<int16_t> audio = loadAudio(options, options.minutes, kLibraryRate);
    const size_t turn = kBlocksPerTurn * kBlock;
    const std::span<const int16_t> all(audio);
    std::printf("A/B in one process on cpu %d: %.1f minutes of audio per round, %d rounds, turns of %zu blocks of %d\n"
                "   this:     %s\n   baseline: %s%s\n",
                cpu, static_cast<double>(audio.size()) / kLibraryRate / 60.0, options.rounds, kBlocksPerTurn, kBlock,
                ours.path.c_str(), options.abControl ? "a copy of this build's library" : baseline.path.c_str(),
                options.abControl ? " (control)" : "");

    // A warm-up turn each, untimed, then the rounds. The side that goes first
    // alternates from turn to turn and from round to round.
    RecordDigest unused;
    for (LoadedLibrary* side : sides) side->feed(all.first(std::min(turn, all.size())), unused);
    std::vector<double> ratios, oursSpeed, baselineSpeed;
    RecordDigest firstDigest[2];
    bool recordsEqual = true;
    for (int round = 0; round < options.rounds; ++round) {
        double seconds[2] = {0.0, 0.0};
        RecordDigest digest[2];
        for (LoadedLibrary* side : sides) side->init(side->handle);
        for (size_t at = 0, k = 0; at < all.size(); at += turn, ++k) {
            const auto samples = all.subspan(at, std::min(turn, all.size() - at));
            const size_t first = (k + static_cast<size_t>(round)) % 2;
            for (size_t s : {first, 1 - first}) seconds[s] += sides[s]->feed(samples, digest[s]);
        }
        if (round == 0) std::copy(digest, digest + 2, firstDigest);
        if (!(digest[0] == digest[1]) || !(digest[0] == firstDigest[0]) || !(digest[1] == firstDigest[1])) {
            recordsEqual = false;
        }
        const double audioSeconds = static_cast<double>(audio.size()) / kLibraryRate;
        ratios.push_back(seconds[0] / seconds[1]);
        oursSpeed.push_back(audioSeconds / seconds[0]);
        baselineSpeed.push_back(audioSeconds / seconds[1]);
    }
    std::printf("   audio seconds per CPU second (median): this %.0f, baseline %.0f\n", median(oursSpeed),
                median(baselineSpeed));
    std::printf("ratio this / baseline CPU time per round: median %.3f, min %.3f, max %.3f (%d rounds)\n",
                median(ratios), *std::min_element(ratios.begin(), ratios.end()),
                *std::max_element(ratios.begin(), ratios.end()), options.rounds);
    if (!recordsEqual) {
        std::printf("records DIFFER: this %lld records (digest %016llx), baseline %lld (digest %016llx)\n",
                    static_cast<long long>(firstDigest[0].records), static_cast<unsigned long long>(firstDigest[0].hash),
                    static_cast<long long>(firstDigest[1].records), static_cast<unsigned long long>(firstDigest[1].hash));
        return 1;
    }
    std::printf("records: identical, %lld per round (digest %016llx)\n", static_cast<long long>(firstDigest[0].records),
                static_cast<unsigned long long>(firstDigest[0].hash));
    return 0;
}

}  // namespace sonmark::bench
