// `sonmark serve`: the identification service over HTTP.
#pragma once

#include <memory>

#include "command.h"

namespace sonmark::cli {

std::unique_ptr<Command> makeServeCommand();

}  // namespace sonmark::cli
