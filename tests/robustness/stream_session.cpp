/*
 * Cuts a sample stream into blocks, passes each through checkedCompute in order on one handle, and
 * reduces the outcomes to records or to the first problem.
 */
#include "stream_session.h"

#include <algorithm>

namespace sonmark_probe {

std::vector<CallOutcome> feedInBlocks(Sonmarker* handle, std::span<const int16_t> stream,
                                      std::span<const int32_t> blockSizes) {
    std::vector<CallOutcome> calls;
    size_t at = 0;
    // Sizes left over once the stream has run out still produce calls, with a count of 0.
    for (size_t b = 0; at < stream.size() || b < blockSizes.size(); ++b) {
        const int32_t wanted = blockSizes.empty() ? static_cast<int32_t>(stream.size())
                                                  : blockSizes[std::min(b, blockSizes.size() - 1)];
        // The last size repeats and the final block is cut short: 9 samples with sizes 4, 3 go in
        // as 4, 3, 2.
        const auto count = static_cast<int32_t>(std::min<size_t>(static_cast<size_t>(wanted), stream.size() - at));
        calls.push_back(checkedCompute(handle, stream.data() + at, count, fullCapacity(count)));
        at += static_cast<size_t>(count);
        if (wanted <= 0 && b + 1 >= blockSizes.size()) break;  // a repeated empty block never ends
    }
    return calls;
}

std::vector<std::vector<Record>> recordsPerCall(const std::vector<CallOutcome>& calls) {
    std::vector<std::vector<Record>> out;
    for (const CallOutcome& c : calls) out.push_back(c.records);
    return out;
}

// An empty result means that no call reported a problem.
std::string firstProblem(const std::vector<CallOutcome>& calls) {
    for (const CallOutcome& c : calls) {
        if (!c.problem.empty()) return c.problem;
    }
    return "";
}

}  // namespace sonmark_probe
