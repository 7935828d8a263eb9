/*
 * Makes one library call into a guarded buffer and turns what it wrote into records plus the text
 * of the first broken promise. The other helpers build on that: one runs a whole stream through a
 * fresh handle as the reference, one merges the records of many calls into a comparable set, and
 * one prints records for failure messages.
 */
#include "host_probe.h"

#include <algorithm>
#include <cstring>
#include <limits>

namespace sonmark_probe {

namespace {

constexpr unsigned char kCanary = 0xA5;
constexpr size_t kGuardBytes = 64;   // canary bytes behind the declared capacity
constexpr size_t kHeadBytes = 4096;  // canary bytes at the start of the buffer

Record readRecord(const unsigned char* p) {
    return {SonmarkRecordFrame(p), SonmarkRecordHash(p)};
}

}  // namespace

int32_t fullCapacity(int64_t count) {
    // The largest whole number of records whose size an int32_t can express; with 6-byte records
    // that is 2147483646 bytes.
    constexpr int64_t kMax = std::numeric_limits<int32_t>::max() / SONMARK_RECORD_BYTES * SONMARK_RECORD_BYTES;
    return static_cast<int32_t>(std::clamp<int64_t>(SONMARK_OUTPUT_BYTES(count), SONMARK_RECORD_BYTES, kMax));
}

CallOutcome checkedCompute(Sonmarker* handle, const int16_t* samples, int32_t count,
                           int32_t capacity) {
    // The buffer is as large as the capacity says, plus a guard behind it.
    // Canary bytes cover its start (where records land) and its end; filling
    // and checking all of a worst-case buffer would cost far more than the
    // call itself.
    const size_t declared = capacity > 0 ? static_cast<size_t>(capacity) : 0;
    // The buffer is kept between calls and only grows, so it holds old bytes and the canaries must
    // be written anew each time.
    thread_local std::vector<unsigned char> buffer;
    if (buffer.size() < declared + kGuardBytes) buffer.resize(declared + kGuardBytes);
    const size_t head = std::min(declared, kHeadBytes);
    // A capacity of 10000 gives head 4096 and tail 9936; a capacity of 100 gives 100 for both, so
    // the two fills meet and cover everything.
    const size_t tail = std::max(head, declared - std::min(declared, kGuardBytes));
    std::fill(buffer.begin(), buffer.begin() + static_cast<std::ptrdiff_t>(head), kCanary);
    std::fill(buffer.begin() + static_cast<std::ptrdiff_t>(tail),
              buffer.begin() + static_cast<std::ptrdiff_t>(declared + kGuardBytes), kCanary);

    CallOutcome outcome;
    int32_t bytes = capacity;
    ComputeSonmarks(handle, samples, count, buffer.data(), &bytes);
    outcome.bytes = bytes;

    auto fail = [&](std::string what) {
        if (outcome.problem.empty()) outcome.problem = std::move(what);
    };
    if (capacity <= 0) {
        if (bytes != capacity) fail("capacity <= 0 but *outputBytes changed to " + std::to_string(bytes));
        // The raw value is already in outcome.bytes; zero here makes the checks below expect an
        // untouched buffer and read no records.
        bytes = 0;
    } else if (bytes < 0 || bytes > capacity || bytes % SONMARK_RECORD_BYTES != 0) {
        fail("*outputBytes " + std::to_string(bytes) + " for capacity " + std::to_string(capacity));
        // A bad count is pulled back into range so that the record loop stays inside the buffer:
        // 20 for a capacity of 15 becomes 12.
        bytes = std::clamp(bytes, 0, capacity) / SONMARK_RECORD_BYTES * SONMARK_RECORD_BYTES;
    }
    auto checkUntouched = [&](size_t from, size_t to) {
        for (size_t k = std::max(from, static_cast<size_t>(bytes)); k < to; ++k) {
            if (buffer[k] != kCanary) {
                fail("byte " + std::to_string(k) + " written beyond the reported " + std::to_string(bytes));
                return;
            }
        }
    };
    checkUntouched(0, head);
    checkUntouched(tail, declared + kGuardBytes);
    for (int32_t k = 0; k < bytes; k += SONMARK_RECORD_BYTES) {
        outcome.records.push_back(readRecord(buffer.data() + k));
    }
    for (size_t k = 1; k < outcome.records.size(); ++k) {
        // Strict order also rules out the same record twice in one call.
        if (!(outcome.records[k - 1] < outcome.records[k])) {
            fail("records " + std::to_string(k - 1) + " and " + std::to_string(k) +
                 " not strictly ascending");
            break;
        }
    }
    return outcome;
}

std::vector<Record> oneBlockRecords(std::span<const int16_t> stream) {
    Sonmarker* handle = CreateSonmarker();
    if (handle == nullptr) return {};
    const auto count = static_cast<int32_t>(stream.size());
    CallOutcome outcome = checkedCompute(handle, stream.data(), count, fullCapacity(count));
    DestroySonmarker(handle);
    return outcome.records;
}

std::vector<Record> distinctRecords(const std::vector<CallOutcome>& calls) {
    std::vector<Record> all;
    // Different calls may report the same record, and std::unique only drops neighbours, so the
    // sort must come first.
    for (const CallOutcome& call : calls) all.insert(all.end(), call.records.begin(), call.records.end());
    std::sort(all.begin(), all.end());
    all.erase(std::unique(all.begin(), all.end()), all.end());
    return all;
}

std::string describe(const std::vector<Record>& records, size_t limit) {
    std::string text = std::to_string(records.size()) + " records";
    for (size_t k = 0; k < records.size() && k < limit; ++k) {
        text += k == 0 ? ": " : ", ";
        text += "(" + std::to_string(records[k].frame) + ", " + std::to_string(records[k].hash) + ")";
    }
    if (records.size() > limit) text += ", ...";
    return text;
}

}  // namespace sonmark_probe
