// The families of vector kernels, chosen at run time. Every kernel of every
// family computes exactly the same values; they differ only in how many
// they compute at once.
#pragma once

namespace sonmark {

enum class KernelSet { kPortable, kAvx2 };

inline constexpr KernelSet kAllKernelSets[] = {KernelSet::kPortable, KernelSet::kAvx2};

inline const char* kernelSetName(KernelSet set) { return set == KernelSet::kAvx2 ? "avx2" : "portable"; }

inline bool kernelSetSupported(KernelSet set) {
    if (set == KernelSet::kPortable) return true;
#if defined(__x86_64__) || defined(__i386__)
    return __builtin_cpu_supports("avx2");
#else
    return false;
#endif
}

// The fastest family this processor runs.
inline KernelSet bestKernelSet() {
    static const KernelSet best = kernelSetSupported(KernelSet::kAvx2) ? KernelSet::kAvx2 : KernelSet::kPortable;
    return best;
}

}  // namespace sonmark
