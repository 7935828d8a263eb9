// Loads the tools' optional parts on first use. Decoding (FFmpeg), the
// PostgreSQL store (libpq) and pictures (cairo) bring about 130 shared
// libraries between them; linked into the program, every command, even
// --version, would spend tens of milliseconds mapping and relocating them.
// Each lives instead in a module, a shared object loaded when a command first
// needs it and kept until the process ends.
//
// A module is looked for as the dynamic loader looks for a library, through
// the run path of the program that loads it (the build tree, or the
// installed lib/sonmark beside bin/) and LD_LIBRARY_PATH, then in the
// installed module directory.
#pragma once

#include <stdexcept>
#include <string>

namespace sonmark::index {

class ModuleLoadError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// The address of the entry function `entry` of the module file `file` (e.g.
// "sonmark-postgres.so"). `purpose` names what the module does in the error
// message ("the PostgreSQL store"). Thread-safe; throws ModuleLoadError.
void* loadModuleEntry(const std::string& file, const std::string& entry, const std::string& purpose);

}  // namespace sonmark::index
