// Joins the two extractors' ordered fingerprint lists into the output
// records: one pass that merges, drops duplicates, packs and stops when the
// caller's buffer is full. It needs no memory of its own.
#pragma once

#include <cstddef>
#include <span>

#include "extractor/fingerprint.h"

namespace sonmark {

// a and b are each ordered without duplicates. Writes the first maxRecords
// entries of their ordered union (each entry once) to out as 6-byte
// records (hash then frame, little-endian); returns how many it wrote.
inline size_t mergeAndPack(std::span<const Fingerprint> a, std::span<const Fingerprint> b, unsigned char* out,
                           size_t maxRecords) {
    size_t i = 0, j = 0, written = 0;
    const Fingerprint* last = nullptr;
    while (written < maxRecords && (i < a.size() || j < b.size())) {
        const Fingerprint& next = (j == b.size() || (i < a.size() && !(b[j] < a[i]))) ? a[i++] : b[j++];
        if (last != nullptr && *last == next) continue;
        last = &next;
        out[0] = static_cast<unsigned char>(next.hash);
        out[1] = static_cast<unsigned char>(next.hash >> 8);
        out[2] = static_cast<unsigned char>(next.hash >> 16);
        out[3] = static_cast<unsigned char>(next.hash >> 24);
        out[4] = static_cast<unsigned char>(next.frame);
        out[5] = static_cast<unsigned char>(next.frame >> 8);
        out += 6;
        ++written;
    }
    return written;
}

}  // namespace sonmark
