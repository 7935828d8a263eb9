#include "fft_kernels.h"

namespace sonmark {

FftStagesFunction fftStages(KernelSet kernel) { return transformKernels(kernel).stages; }

TransformKernels transformKernels(KernelSet kernel) {
    TransformKernels k{fftStagesPortable, windowPortable, powersPortable, realWindowPortable, fftStagesRealInputPortable};
    if (!kernelSetSupported(kernel) || kernel == KernelSet::kPortable) return k;
    // One frame at a time, both vector families use the AVX2 kernels.
    k = {fftStagesAvx2, windowAvx2, powersAvx2, realWindowAvx2, fftStagesRealInputAvx2};
    if (kernel == KernelSet::kAvx2) {
        k.batchLanes = 8;
        k.minBatchFrames = 6;
        k.batchWindow = batchWindowAvx2;
        k.batchRealInputStages = batchRealInputStagesAvx2;
        k.batchStages = batchStagesAvx2;
        k.batchPowers = batchPowersAvx2;
    } else {
        k.batchLanes = 16;
        k.minBatchFrames = 6;
        k.batchWindow = batchWindowAvx512;
        k.batchRealInputStages = batchRealInputStagesAvx512;
        k.batchStages = batchStagesAvx512;
        k.batchPowers = batchPowersAvx512;
    }
    return k;
}

}  // namespace sonmark
