/*
 * Measures how much resident memory the library adds, once with the audio in one call and once in
 * calls of 4096 samples. The parent starts each run in a process of its own, because a peak never
 * falls and an earlier run would hide a later one. The child prints four numbers on one line,
 * which the parent parses in the same order. Growth is the peak after the calls less the peak
 * before the first one, so the child's own buffers must be in memory before that earlier reading
 * is taken.
 */
#include <algorithm>
#include <cstdio>
#include <string>
#include <vector>

#include "api/sonmark.h"
#include "bench/child_process.h"
#include "bench/figures.h"
#include "bench/test_signal.h"

namespace sonmark::bench {

namespace {

// High-water mark of this process's resident memory. getrusage's maximum is
// not used: across fork and exec it keeps the parent's peak.
long statusKb(const char* format) {
    // Tries the format on each line until one yields a number. A line with another label fails on
    // the literal text and leaves kb alone, so -1 comes back when no line matches, as when the
    // file cannot be opened.
    std::FILE* status = std::fopen("/proc/self/status", "r");
    if (status == nullptr) return -1;
    char line[256];
    long kb = -1;
    while (std::fgets(line, sizeof line, status) != nullptr) {
        if (std::sscanf(line, format, &kb) == 1) break;
    }
    std::fclose(status);
    return kb;
}
long peakRssKb() { return statusKb("VmHWM: %ld kB"); }
// The current size, not the peak: memory taken by CreateSonmarker shows here even if the process
// was once larger.
long rssKb() { return statusKb("VmRSS: %ld kB"); }

struct MemoryRun {
    long beforeKb = 0;  // peak before the first call: program, input, output buffer
    long peakKb = 0;    // peak of the whole run
    long handleKb = 0;  // resident memory that CreateSonmarker added
};

// Runs one child and reads its figures back. The capacity is that of the known records plus 6
// bytes, room for one record more. With baseline set, the child command is built for the other
// library.
MemoryRun measure(const BenchOptions& options, bool singleBlock, int64_t recordBytes, bool baseline = false) {
    std::vector<std::string> args = {"--child-memory", singleBlock ? "single" : "blocks", "--minutes",
                                     std::to_string(options.minutes), "--capacity", std::to_string(recordBytes + 6)};
    if (!options.input.empty()) args.insert(args.end(), {"--input", options.input});
    const ChildResult child = runChild(childCommand(options, baseline, args));
    MemoryRun run;
    // The record count is skipped with %*d, which sscanf does not count, so three conversions mean
    // success. On failure a message is printed and the report goes on with whatever was parsed, or
    // zeros.
    if (child.exitStatus != 0 || std::sscanf(child.output.c_str(), "%ld %ld %*d %ld", &run.beforeKb, &run.peakKb, &run.handleKb) != 3) {
        std::printf("   memory child failed (status %d)\n", child.exitStatus);
    }
    return run;
}

}  // namespace

void printPeakMemory(const BenchOptions& options, int64_t recordBytes) {
    // Per extractor: the joined samples (2 bytes each) and one 8192-byte
    // power row per frame (a frame per 512 samples).
    const double samples = options.minutes * 60.0 * kLibraryRate;
    // Per sample this is 2 bytes of audio plus 8192 / 512 = 16 bytes of power rows, doubled for
    // the two extractors: 36 bytes. An hour at 8000 samples per second is 28,800,000 samples, or
    // 1,012,500 KB.
    const double literalKb = 2.0 * (2.0 * samples + 8192.0 * samples / 512.0) / 1024.0;
    const MemoryRun single = measure(options, true, recordBytes);
    const MemoryRun blocks = measure(options, false, recordBytes);
    std::printf("3. Peak resident memory (child processes; KB)\n");
    std::printf("   one single block   peak %8ld, before the call %8ld (input block + output buffer), growth %6ld\n",
                single.peakKb, single.beforeKb, single.peakKb - single.beforeKb);
    std::printf("   blocks of 4096     peak %8ld, before the first call %8ld,                       growth %6ld\n",
                blocks.peakKb, blocks.beforeKb, blocks.peakKb - blocks.beforeKb);
    // A handle's own memory: what CreateSonmarker made resident (with the
    // library's first use) plus what the calls in 4096-sample blocks added.
    const long handleTotal = blocks.handleKb + blocks.peakKb - blocks.beforeKb;
    std::printf("   a handle: %ld KB resident when made, %ld KB with the growth of the 4096-sample calls\n",
                blocks.handleKb, handleTotal);
    const double recordKb = static_cast<double>(recordBytes) / 1024.0;
    std::printf("   records the single call returns: %.0f KB; growth of the single block / those records %.2f\n",
                recordKb, static_cast<double>(single.peakKb - single.beforeKb) / recordKb);
    if (!options.baseline.empty()) {
        // The same audio options and output capacity as above, so that the two libraries differ in
        // nothing else.
        const MemoryRun baseSingle = measure(options, true, recordBytes, true);
        const MemoryRun baseBlocks = measure(options, false, recordBytes, true);
        const long baseHandleTotal = baseBlocks.handleKb + baseBlocks.peakKb - baseBlocks.beforeKb;
        std::printf("   baseline library: one single block growth %ld; a handle %ld KB when made, %ld KB with the\n"
                    "   growth of the 4096-sample calls\n",
                    baseSingle.peakKb - baseSingle.beforeKb, baseBlocks.handleKb, baseHandleTotal);
        // The divisor is at least 1 KB: a baseline that did not grow would otherwise divide by
        // zero.
        std::printf("   this library / baseline: single block growth %.2f, a handle with its calls %.2f\n",
                    static_cast<double>(single.peakKb - single.beforeKb) /
                        static_cast<double>(std::max(1L, baseSingle.peakKb - baseSingle.beforeKb)),
                    static_cast<double>(handleTotal) / static_cast<double>(std::max(1L, baseHandleTotal)));
    }
    std::printf("   growth single / blocks      %10.2f   (the literal method would need a copy of the block plus\n"
                "                                           8 KB per spectrogram row: %.0f KB more for this block)\n",
                static_cast<double>(single.peakKb - single.beforeKb) /
                    static_cast<double>(std::max(1L, blocks.peakKb - blocks.beforeKb)),
                literalKb);
}

int runMemoryChild(const BenchOptions& options, bool singleBlock, int64_t capacity) {
    // The vector writes zeros to its whole length, so its pages are resident from here on and
    // count towards the size before the call, not towards the library's growth.
    std::vector<unsigned char> output(static_cast<size_t>(capacity));
    const long beforeHandle = rssKb();
    Sonmarker* handle = CreateSonmarker();
    const long handleKb = rssKb() - beforeHandle;
    if (singleBlock) {
        // Loaded before the first peak reading, so that the input belongs to the starting size.
        const std::vector<int16_t> audio = loadAudio(options, options.minutes, kLibraryRate);
        const long before = peakRssKb();
        // Holds the buffer's capacity going in and the number of bytes written coming out; at 6
        // bytes a record, the division below gives the records.
        auto bytes = static_cast<int32_t>(output.size());
        ComputeSonmarks(handle, audio.data(), static_cast<int32_t>(audio.size()), output.data(), &bytes);
        std::printf("%ld %ld %d %ld\n", before, peakRssKb(), bytes / 6, handleKb);
    } else {
        // The blocks are rendered (or read) one at a time: only the library's
        // own memory grows with the stream, if anything does.
        constexpr int32_t kBlock = 4096;
        std::vector<int16_t> block(kBlock);
        std::FILE* file = options.input.empty() ? nullptr : std::fopen(options.input.c_str(), "rb");
        const TestSignal signal(kLibraryRate);
        // Limits the generated signal only; an input file is read to its end.
        const auto total = static_cast<int64_t>(options.minutes * 60.0 * kLibraryRate);
        const long before = peakRssKb();
        int64_t records = 0;
        for (int64_t at = 0;; at += kBlock) {
            int32_t count = 0;
            if (file != nullptr) {
                count = static_cast<int32_t>(std::fread(block.data(), 2, kBlock, file));
            } else {
                // The last block may be shorter, and past the end the count turns negative and
                // stops the loop. A total of 10000 gives 4096, 4096, 1808 and then -2288.
                count = static_cast<int32_t>(std::min<int64_t>(kBlock, total - at));
                if (count > 0) signal.render(at, std::span<int16_t>(block.data(), static_cast<size_t>(count)));
            }
            if (count <= 0) break;
            // Set anew for each call, since the call before replaced it with the bytes it wrote.
            // Each call writes from the start of the same buffer, so records are counted but not
            // kept.
            auto bytes = static_cast<int32_t>(output.size());
            ComputeSonmarks(handle, block.data(), count, output.data(), &bytes);
            records += bytes / 6;
        }
        if (file != nullptr) std::fclose(file);
        // The order of the numbers is what measure expects: before, peak, records, handle.
        std::printf("%ld %ld %lld %ld\n", before, peakRssKb(), static_cast<long long>(records), handleKb);
    }
    DestroySonmarker(handle);
    return 0;
}

}  // namespace sonmark::bench
