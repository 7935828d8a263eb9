// `sonmark plot`: PNG pictures of what the fingerprinter sees in a file, and
// of how a clip matches the index.
#pragma once

#include <memory>

#include "command.h"

namespace sonmark::cli {

std::unique_ptr<Command> makePlotCommand();

}  // namespace sonmark::cli
