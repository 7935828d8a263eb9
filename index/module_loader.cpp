#include "module_loader.h"

#include <dlfcn.h>
#include <link.h>
#include <unistd.h>

#include <cstdlib>
#include <map>
#include <memory>
#include <mutex>
#include <vector>

namespace sonmark::index {
namespace {

std::string lastLoaderError() {
    const char* text = dlerror();
    return text != nullptr ? text : "unknown error";
}

// The directories the dynamic loader would search for a library needed by
// the object holding this code (LD_LIBRARY_PATH, its run path with $ORIGIN
// resolved, the system's). Asked for explicitly: a dlopen by bare name would
// use the run path of its caller, which under the sanitizers is their
// runtime, not this program.
std::vector<std::string> librarySearchPath() {
    Dl_info info{};
    void* self = nullptr;
    if (dladdr(reinterpret_cast<void*>(&librarySearchPath), &info) != 0 && info.dli_fname != nullptr)
        self = dlopen(info.dli_fname, RTLD_LAZY | RTLD_NOLOAD);
    if (self == nullptr) self = dlopen(nullptr, RTLD_LAZY);  // the program itself
    std::vector<std::string> dirs;
    Dl_serinfo size{};
    if (self == nullptr || dlinfo(self, RTLD_DI_SERINFOSIZE, &size) != 0) return dirs;
    const std::unique_ptr<void, decltype(&std::free)> buffer(std::malloc(size.dls_size), &std::free);
    auto* search = static_cast<Dl_serinfo*>(buffer.get());
    if (search == nullptr) return dirs;
    *search = size;
    if (dlinfo(self, RTLD_DI_SERINFO, search) != 0) return dirs;
    for (unsigned i = 0; i < search->dls_cnt; ++i) dirs.emplace_back(search->dls_serpath[i].dls_name);
    return dirs;
}

void* openModule(const std::string& file) {
    std::vector<std::string> dirs = librarySearchPath();
    dirs.emplace_back(SONMARK_MODULE_INSTALL_DIR);
    std::string error;
    for (const std::string& dir : dirs) {
        const std::string path = dir + "/" + file;
        if (access(path.c_str(), F_OK) != 0) continue;
        // RTLD_LOCAL: the module's dependencies stay out of the program's
        // symbol scope. RTLD_LAZY as at start-up: RTLD_NOW would bind every
        // function of its ~130 libraries up front, a third more time (the
        // module itself links with --no-undefined).
        if (void* handle = dlopen(path.c_str(), RTLD_LAZY | RTLD_LOCAL)) return handle;
        if (error.empty()) error = lastLoaderError();  // found, but a library it needs is missing
    }
    throw ModuleLoadError(error.empty() ? "no " + file + " beside the program's libraries nor in " SONMARK_MODULE_INSTALL_DIR
                                        : error);
}

}  // namespace

void* loadModuleEntry(const std::string& file, const std::string& entry, const std::string& purpose) {
    static std::mutex mutex;
    static std::map<std::string, void*> loaded;  // never closed: their objects live until exit
    const std::lock_guard lock(mutex);

    void*& handle = loaded[file];
    if (handle == nullptr) {
        try {
            handle = openModule(file);
        } catch (const ModuleLoadError& e) {
            throw ModuleLoadError(purpose + " is not available: cannot load the module " + file + ": " + e.what());
        }
    }
    dlerror();
    void* address = dlsym(handle, entry.c_str());
    if (address == nullptr)
        throw ModuleLoadError(purpose + " is not available: the module " + file + " has no " + entry +
                              " (a module of another version?)");
    return address;
}

}  // namespace sonmark::index
