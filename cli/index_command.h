// `sonmark index add|list|stats|remove`: build and inspect an index of
// reference tracks.
#pragma once

#include <memory>

#include "command.h"

namespace sonmark::cli {

std::unique_ptr<Command> makeIndexCommand();

}  // namespace sonmark::cli
