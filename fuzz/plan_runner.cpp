/*
 * Replays a plan on one handle and checks the outcome of the steps as well as of the streams they
 * form. Feed steps consume samples and collect records; an Init step or the end of the plan closes
 * the stream and compares the collected records with those of a single block. When a small
 * positive capacity could cut records off, a second handle receives the same blocks with full
 * capacity and supplies the complete set. The first failure ends the run.
 */
#include "plan_runner.h"

#include <algorithm>
#include <memory>

#include "host_probe.h"

namespace sonmark_probe {

namespace {

struct HandleDeleter {
    void operator()(Sonmarker* h) const { DestroySonmarker(h); }
};
using Handle = std::unique_ptr<Sonmarker, HandleDeleter>;

bool mayLoseRecords(const FuzzPlan& plan) {
    return std::any_of(plan.steps.begin(), plan.steps.end(), [](const FuzzStep& s) {
        // Zero and negative capacities are left out because such a feed consumes no samples and so
        // loses nothing.
        return s.kind == StepKind::Feed && s.capacityKind == CapacityKind::Exact && s.capacityValue > 0;
    });
}

class PlanRun {
public:
    explicit PlanRun(const FuzzPlan& plan) : plan_(plan), handle_(CreateSonmarker()) {
        // A twin handle, fed the same blocks with room for everything, shows
        // what a call with too small a buffer should have written.
        if (mayLoseRecords(plan)) twin_.reset(CreateSonmarker());
    }

    std::string run() {
        if (!handle_ || (mayLoseRecords(plan_) && !twin_)) return "CreateSonmarker returned NULL";
        for (size_t s = 0; s < plan_.steps.size() && problem_.empty(); ++s) {
            step_ = s;
            play(plan_.steps[s]);
        }
        // Failures in the final feed or comparison carry the number after the last step: with 3
        // steps, numbered 0 to 2, they say step 3.
        step_ = plan_.steps.size();
        if (problem_.empty() && position_ < plan_.stream.size()) {
            play(FuzzStep{StepKind::Feed, static_cast<int32_t>(plan_.stream.size() - position_),
                          CapacityKind::Full, 0});
        }
        if (problem_.empty()) endStream();
        return problem_;
    }

private:
    void fail(const std::string& what) {
        if (problem_.empty()) problem_ = "step " + std::to_string(step_) + ": " + what;
    }

    int32_t left() const { return static_cast<int32_t>(plan_.stream.size() - position_); }
    const int16_t* here() const { return plan_.stream.data() + position_; }

    void play(const FuzzStep& step) {
        switch (step.kind) {
        case StepKind::Feed: feed(step); break;
        case StepKind::Init:
            // The comparison must come before the reset, as it closes the stream fed so far; the
            // twin is reset too so that both handles keep the same history.
            endStream();
            InitSonmarker(handle_.get());
            if (twin_) InitSonmarker(twin_.get());
            break;
        case StepKind::NullSamples: expectRefused(handle_.get(), nullptr, step.count, "NULL samples"); break;
        case StepKind::NegativeCount: expectRefused(handle_.get(), here(), step.count, "negative count"); break;
        case StepKind::NullHandle: expectRefused(nullptr, here(), std::min(step.count, left()), "NULL handle"); break;
        case StepKind::NullOutput: {
            // This is at least one record's size, so a 0 afterwards can only come from the call
            // itself.
            int32_t bytes = fullCapacity(step.count);
            ComputeSonmarks(handle_.get(), here(), std::min(step.count, left()), nullptr, &bytes);
            if (bytes != 0) fail("NULL output: *outputBytes " + std::to_string(bytes));
            break;
        }
        case StepKind::NullOutputBytes: {
            unsigned char canary[16] = {};
            ComputeSonmarks(handle_.get(), here(), std::min(step.count, left()), canary, nullptr);
            if (std::any_of(std::begin(canary), std::end(canary), [](unsigned char b) { return b != 0; })) {
                fail("NULL outputBytes: output written");
            }
            break;
        }
        }
    }

    // A refused call writes 0, writes no record and consumes nothing; the
    // end-of-stream comparison shows that it changed no state either.
    void expectRefused(Sonmarker* handle, const int16_t* samples, int32_t count, const char* what) {
        // A negative count still gets room for one record, so the capacity is positive and not
        // itself a reason to refuse.
        const CallOutcome out = checkedCompute(handle, samples, count, fullCapacity(std::max(count, 0)));
        if (!out.problem.empty()) fail(std::string(what) + ": " + out.problem);
        if (out.bytes != 0) fail(std::string(what) + ": *outputBytes " + std::to_string(out.bytes));
    }

    void feed(const FuzzStep& step) {
        const int32_t count = std::min(step.count, left());
        const int32_t capacity = capacityFor(step, count);
        CallOutcome out = checkedCompute(handle_.get(), here(), count, capacity);
        if (!out.problem.empty()) return fail(out.problem);
        // The twin is skipped as well, and the next feed offers the same samples again.
        if (capacity <= 0) return;  // nothing happened, nothing consumed

        if (twin_) {
            CallOutcome all = checkedCompute(twin_.get(), here(), count, fullCapacity(count));
            if (!all.problem.empty()) return fail("twin: " + all.problem);
            // The twin's records are ascending, so its first ones are the lowest. A capacity of 20
            // bytes holds 3 records of 6, and if the twin found 5, the call must have written
            // exactly the first 3.
            const size_t kept = std::min(all.records.size(), static_cast<size_t>(capacity / SONMARK_RECORD_BYTES));
            const std::vector<Record> lowest(all.records.begin(), all.records.begin() + static_cast<std::ptrdiff_t>(kept));
            if (out.records != lowest) {
                return fail("capacity " + std::to_string(capacity) + " wrote " + describe(out.records) +
                            ", expected the lowest " + describe(lowest));
            }
            twinCalls_.push_back(std::move(all));
        }
        calls_.push_back(std::move(out));
        position_ += static_cast<size_t>(count);
    }

    // The stream since the last start must yield what one block yields.
    void endStream() {
        const std::span<const int16_t> stream(plan_.stream.data() + streamStart_, position_ - streamStart_);
        const std::vector<Record> expected = oneBlockRecords(stream);
        // With a twin, calls_ may lack records that were cut off, so only twinCalls_ can be
        // complete.
        const std::vector<Record> got = distinctRecords(twin_ ? twinCalls_ : calls_);
        if (got != expected) {
            fail("stream of " + std::to_string(stream.size()) + " samples from " + std::to_string(streamStart_) +
                 " gave " + describe(got) + "; as one block " + describe(expected));
        }
        if (twin_) {
            // Whatever the small buffers let through belongs to the stream.
            for (const Record& r : distinctRecords(calls_)) {
                // The search needs sorted input: expected equals the sorted got if the comparison
                // passed, and if it did not, the first failure is already kept.
                if (!std::binary_search(expected.begin(), expected.end(), r)) {
                    fail("record (" + std::to_string(r.frame) + ", " + std::to_string(r.hash) +
                         ") not in the stream's records");
                    break;
                }
            }
        }
        calls_.clear();
        twinCalls_.clear();
        streamStart_ = position_;
    }

    // Held by reference, so the plan must outlive the run.
    const FuzzPlan& plan_;
    Handle handle_;
    Handle twin_;
    size_t position_ = 0;
    size_t streamStart_ = 0;
    size_t step_ = 0;
    std::vector<CallOutcome> calls_;
    std::vector<CallOutcome> twinCalls_;
    std::string problem_;
};

}  // namespace

std::string runPlan(const FuzzPlan& plan) {
    return PlanRun(plan).run();
}

}  // namespace sonmark_probe
