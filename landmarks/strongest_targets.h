// The two strongest targets of one anchor, chosen while its candidates are
// visited in the order they are collected (row by row, bins ascending).
// Taking a candidate only when it is strictly stronger keeps the earlier of
// equal powers first, which is what a stable sort by power gives. Shared by
// the pairing kernels of every family; internal linkage, since each family
// compiles it for its own instruction set.
#pragma once

#include <bit>
#include <cstdint>
#include <vector>

#include "landmarks/peak_list.h"
#include "landmarks/peak_types.h"

namespace sonmark {
namespace {

class StrongestTargets {
public:
    // Peaks have positive powers, whose bits order them as the values do;
    // 0 is below every candidate's.
    void consider(const Peak* peaks, int32_t k) {
        const uint64_t p = std::bit_cast<uint64_t>(peaks[k].power);
        const bool first = p > power0_, second = p > power1_;
        power1_ = first ? power0_ : second ? p : power1_;
        at1_ = first ? at0_ : second ? k : at1_;
        power0_ = first ? p : power0_;
        at0_ = first ? k : at0_;
    }

    // Appends the anchor's pairs, the stronger first.
    void emit(const Peak* peaks, uint16_t anchorFrame, int anchorRow, int anchorBin, std::vector<PeakPair>& out) const {
        if (power0_ == 0) return;
        push(peaks[at0_], anchorFrame, anchorRow, anchorBin, out);
        if (power1_ != 0) push(peaks[at1_], anchorFrame, anchorRow, anchorBin, out);
    }

private:
    static void push(const Peak& target, uint16_t anchorFrame, int anchorRow, int anchorBin, std::vector<PeakPair>& out) {
        out.push_back({anchorFrame, static_cast<int16_t>(anchorBin), static_cast<int16_t>(target.bin),
                       static_cast<int16_t>(target.row - anchorRow)});
    }

    uint64_t power0_ = 0, power1_ = 0;
    int32_t at0_ = 0, at1_ = 0;
};

}  // namespace
}  // namespace sonmark
