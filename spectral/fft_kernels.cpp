#include "fft_kernels.h"

namespace sonmark {

FftStagesFunction fftStages(KernelSet kernel) { return transformKernels(kernel).stages; }

TransformKernels transformKernels(KernelSet kernel) {
    if (kernel == KernelSet::kAvx2 && kernelSetSupported(kernel)) {
        return {fftStagesAvx2, windowAvx2, powersAvx2, realWindowAvx2, fftStagesRealInputAvx2};
    }
    return {fftStagesPortable, windowPortable, powersPortable, realWindowPortable, fftStagesRealInputPortable};
}

}  // namespace sonmark
