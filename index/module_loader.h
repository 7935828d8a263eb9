// Loads the tools' optional parts on first use. Decoding (FFmpeg), the
// PostgreSQL store (libpq) and pictures (cairo) bring about 130 shared
// libraries between them; linked into the program, every command, even
// --version, would spend tens of milliseconds mapping and relocating them.
// Each lives instead in a module, a shared object loaded when a command first
// needs it and kept until the process ends.
//
// A module is looked for where the dynamic loader looks for the libraries of
// the program (or shared object) that loads it: LD_LIBRARY_PATH, its run
// path (the build tree's modules/, or the installed lib/sonmark beside
// bin/), the system's directories; then in the installed module directory.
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
