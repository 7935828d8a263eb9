// A file name from Python: str, bytes or any os.PathLike, as os.fsdecode
// turns it into text; anything else is a TypeError.
#pragma once

#include <pybind11/pybind11.h>

#include <string>

namespace sonmark::python {

std::string pathArgument(const pybind11::object& path);

// Analysis rates the command-line tool accepts; others are a ValueError.
int checkedRate(int rate);

}  // namespace sonmark::python
