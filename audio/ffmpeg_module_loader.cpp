/*
 * Loads the decoding module on first use and returns the same function table afterwards; a request
 * for silence made before loading is remembered in a flag and applied then.
 */
#include <atomic>
#include <mutex>

#include "ffmpeg_module.h"
#include "index/module_loader.h"

namespace sonmark::audio {
namespace {

std::atomic<bool> quiet{false};
std::atomic<const FfmpegModule*> loadedModule{nullptr};

}  // namespace

const FfmpegModule& ffmpegModule() {
    static std::mutex mutex;
    if (const FfmpegModule* module = loadedModule.load()) return *module;
    const std::lock_guard lock(mutex);
    if (const FfmpegModule* module = loadedModule.load()) return *module;
    const auto entry = reinterpret_cast<decltype(&sonmark_ffmpeg_module)>(
        index::loadModuleEntry("sonmark-ffmpeg.so", "sonmark_ffmpeg_module", "decoding with FFmpeg"));
    const FfmpegModule* module = entry();
    if (quiet) module->silenceLog();
    // Stored last, so a load that throws leaves the pointer null and the next call tries again.
    loadedModule = module;
    return *module;
}

void silenceDecoderLog() {
    quiet = true;
    if (const FfmpegModule* module = loadedModule.load()) module->silenceLog();
}

}  // namespace sonmark::audio
