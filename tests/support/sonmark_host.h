// A minimal C++ host of the C interface for the tests.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "sonmark.h"

namespace sonmark::testing {

struct Record {
    uint16_t frame;
    uint32_t hash;
    friend bool operator==(const Record&, const Record&) = default;
    friend auto operator<=>(const Record&, const Record&) = default;
};

struct HandleDeleter {
    void operator()(Sonmarker* h) const { DestroySonmarker(h); }
};
using Handle = std::unique_ptr<Sonmarker, HandleDeleter>;

inline Handle makeHandle() { return Handle(CreateSonmarker()); }

inline std::vector<Record> decode(const std::vector<uint8_t>& bytes, int32_t count) {
    std::vector<Record> records;
    for (int32_t k = 0; k + SONMARK_RECORD_BYTES <= count; k += SONMARK_RECORD_BYTES) {
        records.push_back({SonmarkRecordFrame(&bytes[k]), SonmarkRecordHash(&bytes[k])});
    }
    return records;
}

// One call; returns the records written. bytesWritten receives the count.
inline std::vector<Record> compute(Sonmarker* h, const int16_t* samples, int32_t count,
                                   int32_t capacity, int32_t* bytesWritten = nullptr) {
    std::vector<uint8_t> out(static_cast<size_t>(std::max(capacity, 0)) + 1);
    int32_t bytes = capacity;
    ComputeSonmarks(h, samples, count, out.data(), &bytes);
    if (bytesWritten) *bytesWritten = bytes;
    return decode(out, capacity > 0 ? bytes : 0);
}

// Feeds the stream in the given blocks with room for every record; returns
// all records in call order.
inline std::vector<Record> computeInBlocks(Sonmarker* h, const std::vector<int16_t>& stream,
                                           const std::vector<int32_t>& sizes) {
    std::vector<Record> all;
    size_t offset = 0;
    for (int32_t size : sizes) {
        const auto capacity = static_cast<int32_t>(SONMARK_OUTPUT_BYTES(size) > 0 ? SONMARK_OUTPUT_BYTES(size) : 6);
        const auto records = compute(h, stream.data() + offset, size, capacity);
        all.insert(all.end(), records.begin(), records.end());
        offset += static_cast<size_t>(size);
    }
    return all;
}

}  // namespace sonmark::testing
