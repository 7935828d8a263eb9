// The entry of sonmark-resample.so.
#include "resample_module.h"
#include "swr_mono_converter.h"
#include "swr_speed_resample.h"

extern "C" __attribute__((visibility("default"))) const sonmark::audio::ResampleModule* sonmark_resample_module() {
    using namespace sonmark::audio;
    // The initialisers must keep the order of ResampleModule's fields; being static, the table
    // outlives the call that returns it.
    static const ResampleModule module{&makeSwrMonoConverter, &swrUndoSpeedChange, &makeSwrSpeedUndo};
    return &module;
}
