// Peak picking computed by the rule the mask walk implements: a judged cell
// (bin 20 or above) is a peak when its power is above the floor and no cell
// of its diamond (5 rows either way, 20 bins in its own row and 4 fewer per
// row of distance) is strictly greater. The walk's order only saves work,
// so testing the rule directly gives the same flags. Only cells that no
// neighbour in their row exceeds need the whole diamond.
#pragma once

#include <span>
#include <vector>

#include "landmarks/peak_list.h"
#include "landmarks/peak_types.h"
#include "landmarks/row_maxima.h"
#include "spectral/kernel_set.h"

namespace sonmark {

// Judges rows 5..count-6 of rows (count > 10), given as pointers so that
// the caller can keep rows in place from call to call, and appends one row
// of peaks for each to out. A caller that keeps the last ten rows of a call
// in front of the next may pass the same carry to both calls (cleared at
// the start of a stream): what a kernel keeps there saves it work.
void findPeaks(std::span<const ChannelRow* const> rows, PeakList& out, KernelSet set, RowMaximaCarry& carry);
void findPeaks(std::span<const ChannelRow* const> rows, PeakList& out, KernelSet set = bestKernelSet());
// The same for rows that lie one after another (it allocates the pointers).
void findPeaks(std::span<const ChannelRow> rows, PeakList& out, KernelSet set = bestKernelSet());

void findPeaksPortable(std::span<const ChannelRow* const> rows, PeakList& out);
// The AVX2 peak finder.
void findPeaksAvx2(std::span<const ChannelRow* const> rows, PeakList& out, RowMaximaCarry& carry);
// The AVX-512 peak finder (F, BW; only called where the processor has them).
void findPeaksAvx512(std::span<const ChannelRow* const> rows, PeakList& out, RowMaximaCarry& carry);

}  // namespace sonmark
