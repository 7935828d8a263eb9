// Joins the two extractors' ordered fingerprint lists into the output
// records: one pass that merges, drops duplicates, packs and stops when the
// caller's buffer is full. It needs no memory of its own.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <span>

#include "extractor/fingerprint.h"
#include "extractor/fingerprint_key.h"

namespace sonmark {

// The 6-byte record of key at out: hash then frame, little-endian.
inline void packRecord(uint64_t key, unsigned char* out) {
    if constexpr (kLittleEndian) {
        std::memcpy(out, &key, 6);
    } else {
        for (int k = 0; k < 6; ++k) out[k] = static_cast<unsigned char>(key >> (8 * k));
    }
}

// The same as one 8-byte store, whose last two bytes the next record
// overwrites: only where a next record follows.
inline void packRecordBeforeAnother(uint64_t key, unsigned char* out) {
    if constexpr (kLittleEndian) {
        std::memcpy(out, &key, 8);
    } else {
        packRecord(key, out);
    }
}

// a and b are each ordered without duplicates. Writes the first maxRecords
// entries of their ordered union (each entry once) to out as 6-byte
// records; returns how many it wrote. Nothing past those records is
// written.
// The two lists interleave unpredictably, so the merge takes its next
// entry and advances without a branch on their order; an entry in both
// advances both. While three entries or more are left, another record
// surely follows the one being written, so it may be stored in 8 bytes.
inline size_t mergeAndPack(std::span<const Fingerprint> a, std::span<const Fingerprint> b, unsigned char* out,
                           size_t maxRecords) {
    const size_t total = a.size() + b.size();
    size_t i = 0, j = 0, written = 0;
    for (; written + 1 < maxRecords && i < a.size() && j < b.size() && i + j + 3 <= total; ++written) {
        const uint64_t x = loadKey(a[i]), y = loadKey(b[j]);
        packRecordBeforeAnother(x <= y ? x : y, out + 6 * written);
        i += x <= y;
        j += y <= x;
    }
    for (; written < maxRecords && i < a.size() && j < b.size(); ++written) {
        const uint64_t x = loadKey(a[i]), y = loadKey(b[j]);
        packRecord(x <= y ? x : y, out + 6 * written);
        i += x <= y;
        j += y <= x;
    }
    // One list is left: its records go out one after another.
    const std::span<const Fingerprint> rest = i < a.size() ? a.subspan(i) : b.subspan(j);
    size_t k = 0;
    for (; written + 1 < maxRecords && k + 1 < rest.size(); ++written, ++k) {
        packRecordBeforeAnother(loadKey(rest[k]), out + 6 * written);
    }
    for (; written < maxRecords && k < rest.size(); ++written, ++k) packRecord(loadKey(rest[k]), out + 6 * written);
    return written;
}

}  // namespace sonmark
