// sonmark fingerprint FILE...: records of each file on standard output.
#pragma once

#include <memory>

#include "command.h"

namespace sonmark::cli {

std::unique_ptr<Command> makeFingerprintCommand();

}  // namespace sonmark::cli
