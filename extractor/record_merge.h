// Joins the two extractors' ordered fingerprint lists into the output
// records: one pass that merges, drops duplicates, packs and stops when the
// caller's buffer is full. It needs no memory of its own.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

#include "extractor/fingerprint.h"

namespace sonmark {

inline unsigned char* packRecord(const Fingerprint& f, unsigned char* out) {
    out[0] = static_cast<unsigned char>(f.hash);
    out[1] = static_cast<unsigned char>(f.hash >> 8);
    out[2] = static_cast<unsigned char>(f.hash >> 16);
    out[3] = static_cast<unsigned char>(f.hash >> 24);
    out[4] = static_cast<unsigned char>(f.frame);
    out[5] = static_cast<unsigned char>(f.frame >> 8);
    return out + 6;
}

// a and b are each ordered without duplicates. Writes the first maxRecords
// entries of their ordered union (each entry once) to out as 6-byte
// records (hash then frame, little-endian); returns how many it wrote.
// The two lists interleave unpredictably, so the merge takes its next
// entry and advances without a branch on their order; an entry in both
// advances both.
inline size_t mergeAndPack(std::span<const Fingerprint> a, std::span<const Fingerprint> b, unsigned char* out,
                           size_t maxRecords) {
    size_t i = 0, j = 0, written = 0;
    for (; written < maxRecords && i < a.size() && j < b.size(); ++written) {
        const uint64_t x = a[i].orderKey(), y = b[j].orderKey();
        out = packRecord(x <= y ? a[i] : b[j], out);
        i += x <= y;
        j += y <= x;
    }
    for (; written < maxRecords && i < a.size(); ++written) out = packRecord(a[i++], out);
    for (; written < maxRecords && j < b.size(); ++written) out = packRecord(b[j++], out);
    return written;
}

}  // namespace sonmark
