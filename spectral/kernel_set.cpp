/*
 * Picks the kernel family from three limits: what was compiled in, what the processor reports, and
 * what the environment or build names. The name sets only a ceiling, from which the choice steps
 * down to a supported family. Support and the final choice are each computed once and kept in
 * function-local statics, so changing the environment variable after the first bestKernelSet()
 * call has no effect.
 */
#include "kernel_set.h"

#include <cstdlib>
#include <cstring>

namespace sonmark {

namespace {

bool processorHas(KernelSet set) {
#if defined(__x86_64__) || defined(__i386__)
    switch (set) {
        case KernelSet::kPortable:
            return true;
        case KernelSet::kAvx2:
            return __builtin_cpu_supports("avx2");
        case KernelSet::kAvx512:
            // The batch kernels use 32-bit lanes (F), 64-bit lane moves (DQ)
            // and 16-bit lanes (BW) of zmm and ymm (VL); the family's
            // per-frame kernels are the AVX2 ones.
            return __builtin_cpu_supports("avx2") && __builtin_cpu_supports("avx512f") &&
                   __builtin_cpu_supports("avx512dq") && __builtin_cpu_supports("avx512bw") &&
                   __builtin_cpu_supports("avx512vl");
    }
    return false;
#else
    return set == KernelSet::kPortable;
#endif
}

bool builtWith(KernelSet set) {
#if defined(SONMARK_NO_AVX512)
    if (set == KernelSet::kAvx512) return false;
#endif
    (void)set;
    return true;
}

// A family named by the build or the environment, or kAvx512 (no limit).
KernelSet requested() {
    const char* name = std::getenv("SONMARK_KERNEL_SET");
#if defined(SONMARK_DEFAULT_KERNEL_SET)
    // An empty variable counts as unset, so the build's default applies.
    if (name == nullptr || *name == '\0') name = SONMARK_DEFAULT_KERNEL_SET;
#endif
    if (name != nullptr) {
        // A name that matches no family is ignored and sets no limit.
        for (const KernelSet set : kAllKernelSets) {
            if (std::strcmp(name, kernelSetName(set)) == 0) return set;
        }
    }
    return KernelSet::kAvx512;
}

}  // namespace

const char* kernelSetName(KernelSet set) {
    switch (set) {
        case KernelSet::kAvx2:
            return "avx2";
        case KernelSet::kAvx512:
            return "avx512";
        case KernelSet::kPortable:
            break;
    }
    return "portable";
}

bool kernelSetSupported(KernelSet set) {
    // Indexed by enum value, so the entries must keep the enum's order.
    static const bool supported[] = {true, builtWith(KernelSet::kAvx2) && processorHas(KernelSet::kAvx2),
                                     builtWith(KernelSet::kAvx512) && processorHas(KernelSet::kAvx512)};
    return supported[static_cast<int>(set)];
}

const char* kernelSetMissingReason(KernelSet set) {
    if (kernelSetSupported(set)) return "";
    if (!builtWith(set)) return "this build leaves the family out (SONMARK_AVX512=OFF)";
    if (set == KernelSet::kAvx512) return "this processor lacks AVX-512 F/DQ/BW/VL";
    return "this processor lacks AVX2";
}

KernelSet bestKernelSet() {
    static const KernelSet best = [] {
        // Stepping down relies on the enum running from portable at 0 upwards: a request of 2 with
        // only AVX2 supported ends at 1.
        int at = static_cast<int>(requested());
        while (at > 0 && !kernelSetSupported(static_cast<KernelSet>(at))) --at;
        return static_cast<KernelSet>(at);
    }();
    return best;
}

}  // namespace sonmark
