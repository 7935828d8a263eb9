// libFuzzer entry point: any input is a host session (see fuzz_plan.h); a
// broken promise aborts with a description, sanitizers catch the rest.
#include <cstdio>
#include <cstdlib>

#include "fuzz_plan.h"
#include "plan_runner.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string problem = sonmark_probe::runPlan(sonmark_probe::decodePlan({data, size}));
    if (!problem.empty()) {
        std::fprintf(stderr, "sonmark contract broken: %s\n", problem.c_str());
        std::abort();
    }
    return 0;
}
