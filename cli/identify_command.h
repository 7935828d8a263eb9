// `sonmark identify`: names the indexed track each clip comes from and the
// clip's offset inside it.
#pragma once

#include <memory>

#include "command.h"

namespace sonmark::cli {

std::unique_ptr<Command> makeIdentifyCommand();

}  // namespace sonmark::cli
