// File names and text between Python and the tools. A path from Python may
// be str, bytes or any os.PathLike; it reaches the C++ side as the bytes
// os.fsencode makes of it, so a name that is not UTF-8 opens the same file
// Python would. Paths read back from an index become str as os.fsdecode
// makes them (undecodable bytes as surrogate escapes, so os.fsencode gives
// the stored bytes back); tags are text and decode with U+FFFD replacing
// what is not UTF-8.
#pragma once

#include <pybind11/pybind11.h>

#include <string>

namespace sonmark::python {

// TypeError for anything but str, bytes and os.PathLike; ValueError for a
// name with a NUL byte, which no system call could take whole. The message
// quotes the name unless quote is false (an index location may hold a
// password).
std::string pathArgument(const pybind11::object& path, bool quote = true);

pybind11::str pathText(const std::string& bytes);
pybind11::str tagText(const std::string& utf8);

// Raises `type` with a message that may hold any bytes (a path that is not
// UTF-8 shows as backslash escapes instead of failing to become text).
[[noreturn]] void raise(PyObject* type, const std::string& message);
// The same, set as the current Python error without a C++ throw (for
// exception translators).
void setError(PyObject* type, const std::string& message);

// Analysis rates the command-line tool accepts; others are a ValueError.
int checkedRate(int rate);

}  // namespace sonmark::python
