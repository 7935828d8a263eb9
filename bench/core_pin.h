// Pins the calling thread, and so the child processes it starts, to one
// core; the affinity it had comes back when the pin goes.
#pragma once

#include <sched.h>

namespace sonmark::bench {

class CorePin {
public:
    // cpu < 0: the core the thread is on now.
    explicit CorePin(int cpu = -1) : cpu_(cpu >= 0 ? cpu : sched_getcpu()) {
        sched_getaffinity(0, sizeof before_, &before_);
        cpu_set_t one;
        CPU_ZERO(&one);
        if (cpu_ >= 0) {
            CPU_SET(cpu_, &one);
            pinned_ = sched_setaffinity(0, sizeof one, &one) == 0;
        }
    }
    ~CorePin() { sched_setaffinity(0, sizeof before_, &before_); }
    CorePin(const CorePin&) = delete;
    CorePin& operator=(const CorePin&) = delete;

    int cpu() const { return cpu_; }
    bool pinned() const { return pinned_; }

private:
    int cpu_;
    bool pinned_ = false;
    cpu_set_t before_{};
};

}  // namespace sonmark::bench
