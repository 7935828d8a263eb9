#include "fft_kernels.h"

namespace sonmark {

FftStagesFunction fftStages(KernelSet kernel) { return transformKernels(kernel).stages; }

TransformKernels transformKernels(KernelSet kernel) {
    TransformKernels k{fftStagesPortable, windowPortable, powersPortable, realWindowPortable, fftStagesRealInputPortable,
                       fftStagesRealInputLowBinsPortable};
    if (!kernelSetSupported(kernel) || kernel == KernelSet::kPortable) return k;
    // One frame at a time, both vector families use the AVX2 kernels.
    // (Their one-frame stages give all bins: the low-bin form is the same.)
    k = {fftStagesAvx2, windowAvx2, powersAvx2, realWindowAvx2, fftStagesRealInputAvx2, fftStagesRealInputAvx2};
    if (kernel == KernelSet::kAvx2) {
        // A batch of 8 costs about 6.2 frames one at a time, a batch of 16
        // about 6.8 (AMD family 26, kernel micro-benchmark "spectrum").
        k.batchLanes = 8;
        k.minBatchFrames = 7;
        k.batchWindow = batchWindowAvx2;
        k.batchRealInputStages = batchRealInputStagesAvx2;
        k.batchRealInputLowBinStages = batchRealInputLowBinStagesAvx2;
        k.batchStages = batchStagesAvx2;
        k.batchPowers = batchPowersAvx2;
    } else {
        k.batchLanes = 16;
        k.minBatchFrames = 7;
        k.batchWindow = batchWindowAvx512;
        k.batchRealInputStages = batchRealInputStagesAvx512;
        k.batchRealInputLowBinStages = batchRealInputLowBinStagesAvx512;
        k.batchStages = batchStagesAvx512;
        k.batchPowers = batchPowersAvx512;
    }
    return k;
}

}  // namespace sonmark
