// Plays a FuzzPlan against the library and checks the whole contract:
// each call keeps its promises, a call whose capacity was too small wrote
// the lowest records of what it completed, rule-breaking calls change
// nothing, and each stream between InitSonmarker calls yields the records
// of the same stream fed as one block.
#pragma once

#include <string>

#include "fuzz_plan.h"

namespace sonmark_probe {

// Returns an empty string when every check passed, else the first failure.
std::string runPlan(const FuzzPlan& plan);

}  // namespace sonmark_probe
