#include "picture_module.h"

#include "index/module_loader.h"

namespace sonmark::plot {

const PictureModule& pictureModule() {
    // A static's initialisation runs once, also between threads; a failure
    // leaves it to the next call.
    static const PictureModule* module = reinterpret_cast<decltype(&sonmark_plot_module)>(
        index::loadModuleEntry("sonmark-plot.so", "sonmark_plot_module", "drawing pictures (cairo)"))();
    return *module;
}

}  // namespace sonmark::plot
