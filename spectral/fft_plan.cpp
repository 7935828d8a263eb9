#include "fft_plan.h"

#include <algorithm>
#include <cmath>

namespace sonmark {

void fillFftTables(std::array<int32_t, 2048>& cosTable, std::array<int32_t, 2048>& sinTable,
                   std::array<int32_t, 2048>& bitReverseTable) {
    // 6.28318530717958 sits a few ulps below 2*pi; for 2048 points it gives
    // the same tables, and the tables are what the output is defined by.
    for (int n = 0; n < 2048; ++n) {
        const double angle = (static_cast<double>(n) * 6.28318530717958) / 2048.0;
        cosTable[n] = static_cast<int32_t>(std::cos(angle) * 1073741824.0);
        sinTable[n] = static_cast<int32_t>(std::sin(angle) * 1073741824.0);
    }
    bitReverseTable[0] = 0;
    int32_t r = 0;
    for (int n = 0; n < 2047; ++n) {
        int32_t k = 1024;
        while (k <= r) {
            r -= k;
            k /= 2;
        }
        r += k;
        bitReverseTable[n + 1] = r;
    }
}

namespace {

FftPlan buildPlan() {
    constexpr int32_t n = 2048;
    std::array<int32_t, n> cosTable{}, sinTable{};
    FftPlan plan{};
    fillFftTables(cosTable, sinTable, plan.bitReverse);

    int s = 0;
    for (int32_t length = n; length >= 4; length /= 2, ++s) {
        const int32_t quarter = length / 4;
        const int32_t e = n / length;
        FftStage& stage = plan.stages[s];
        stage.quarter = quarter;
        stage.twiddleOffset = static_cast<int32_t>(plan.cc1.size());
        for (int32_t t = 0; t < quarter; ++t) {
            plan.cc1.push_back(cosTable[t * e]);
            plan.minusCc1.push_back(-cosTable[t * e]);
            plan.ss1.push_back(sinTable[t * e]);
            plan.cc3.push_back(cosTable[3 * t * e]);
            plan.ss3.push_back(sinTable[3 * t * e]);
        }
        // The blocks are where the index recurrence puts the butterflies of
        // t = 0; those of t sit t elements further on.
        stage.blockOffset = static_cast<int32_t>(plan.blockStarts.size());
        for (int32_t first = 0, stride = 2 * length; first < n - 1; first = 2 * stride - length, stride *= 4) {
            for (int32_t i0 = first; i0 < n - 1; i0 += stride) plan.blockStarts.push_back(i0);
        }
        stage.blockCount = static_cast<int32_t>(plan.blockStarts.size()) - stage.blockOffset;
    }
    for (auto* twiddles : {&plan.cc1, &plan.minusCc1, &plan.ss1, &plan.cc3, &plan.ss3}) twiddles->resize(twiddles->size() + 8);
    const auto starts = [&](int stageIndex) {
        const FftStage& stage = plan.stages[stageIndex];
        return std::vector<int32_t>(plan.blockStarts.begin() + stage.blockOffset,
                                    plan.blockStarts.begin() + stage.blockOffset + stage.blockCount);
    };
    plan.blocksOf16 = starts(kFftStages - 3);
    std::vector<int32_t> sorted16 = plan.blocksOf16;
    std::sort(sorted16.begin(), sorted16.end());
    for (const int32_t b : starts(kFftStages - 2)) {
        // A block of 8 is the first half of a block of 16, or lies alone.
        if (!std::binary_search(sorted16.begin(), sorted16.end(), b)) plan.lone8Blocks.push_back(b);
    }
    for (int32_t first = 0, stride = 4; first < n - 1; first = 2 * stride - 2, stride *= 4) {
        for (int32_t i0 = first; i0 < n; i0 += stride) plan.pairStarts.push_back(i0);
    }
    return plan;
}

}  // namespace

const FftPlan& FftPlan::get() {
    static const FftPlan plan = buildPlan();
    return plan;
}

}  // namespace sonmark
