#include "spectral/fft_kernels.h"

namespace sonmark {

const char* fftKernelName(FftKernel kernel) {
    switch (kernel) {
        case FftKernel::kAvx2: return "avx2";
        case FftKernel::kPortable: break;
    }
    return "portable";
}

bool fftKernelSupported(FftKernel kernel) {
    switch (kernel) {
        case FftKernel::kAvx2:
#if defined(__x86_64__) || defined(__i386__)
            return __builtin_cpu_supports("avx2");
#else
            return false;
#endif
        case FftKernel::kPortable: break;
    }
    return true;
}

FftKernel bestFftKernel() {
    static const FftKernel best = fftKernelSupported(FftKernel::kAvx2) ? FftKernel::kAvx2 : FftKernel::kPortable;
    return best;
}

FftStagesFunction fftStages(FftKernel kernel) { return spectralKernels(kernel).stages; }

SpectralKernels spectralKernels(FftKernel kernel) {
    if (kernel == FftKernel::kAvx2 && fftKernelSupported(kernel)) return {fftStagesAvx2, windowAvx2, powersAvx2};
    return {fftStagesPortable, windowPortable, powersPortable};
}

}  // namespace sonmark
