#include "module_loader.h"

#include <dlfcn.h>

#include <map>
#include <mutex>

namespace sonmark::index {
namespace {

std::string lastLoaderError() {
    const char* text = dlerror();
    return text != nullptr ? text : "unknown error";
}

}  // namespace

void* loadModuleEntry(const std::string& file, const std::string& entry, const std::string& purpose) {
    static std::mutex mutex;
    static std::map<std::string, void*> loaded;  // never closed: their objects live until exit
    const std::lock_guard lock(mutex);

    void*& handle = loaded[file];
    if (handle == nullptr) {
        // RTLD_LOCAL: the module's dependencies stay out of the program's
        // symbol scope. RTLD_LAZY as at start-up: RTLD_NOW would bind every
        // function of its ~130 libraries up front, a third more time (the
        // module itself links with --no-undefined).
        handle = dlopen(file.c_str(), RTLD_LAZY | RTLD_LOCAL);
        std::string error;
        if (handle == nullptr) {
            error = lastLoaderError();
            const std::string installed = std::string(SONMARK_MODULE_INSTALL_DIR) + "/" + file;
            handle = dlopen(installed.c_str(), RTLD_LAZY | RTLD_LOCAL);
            // The first error says more when the file was found but a
            // library it needs was not.
            if (handle == nullptr && error.find(file) != std::string::npos) error = lastLoaderError();
        }
        if (handle == nullptr)
            throw ModuleLoadError(purpose + " is not available: cannot load the module " + file + ": " + error +
                                  " (looked for in the program's run path and " SONMARK_MODULE_INSTALL_DIR ")");
    }
    dlerror();
    void* address = dlsym(handle, entry.c_str());
    if (address == nullptr)
        throw ModuleLoadError(purpose + " is not available: the module " + file + " has no " + entry +
                              " (a module of another version?)");
    return address;
}

}  // namespace sonmark::index
