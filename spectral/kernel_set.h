// The families of vector kernels, chosen at run time. Every kernel of every
// family computes exactly the same values; they differ only in how many
// they compute at once.
#pragma once

namespace sonmark {

enum class KernelSet { kPortable, kAvx2, kAvx512 };

inline constexpr KernelSet kAllKernelSets[] = {KernelSet::kPortable, KernelSet::kAvx2, KernelSet::kAvx512};

const char* kernelSetName(KernelSet set);

// True when this build has the family and this processor runs it.
bool kernelSetSupported(KernelSet set);

// Why an unsupported family is not run here (for skipped tests).
const char* kernelSetMissingReason(KernelSet set);

// The family the library uses: the fastest this processor runs, unless the
// build option SONMARK_KERNEL_SET or the environment variable of the same
// name asks for a slower one (portable, avx2 or avx512; tests and benchmarks
// use them to compare the families). A request this processor cannot meet
// gets the fastest supported family below it.
KernelSet bestKernelSet();

}  // namespace sonmark
