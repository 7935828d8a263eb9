// `sonmark monitor`: reads a long stream and reports the indexed tracks in
// it as segments, while the stream runs.
#pragma once

#include <memory>

#include "command.h"

namespace sonmark::cli {

std::unique_ptr<Command> makeMonitorCommand();

}  // namespace sonmark::cli
