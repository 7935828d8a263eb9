// Runs of the library through its C interface.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "bench/record_digest.h"

struct Sonmarker;

namespace sonmark::bench {

// Feeds samples to handle in blocks of blockSize (the last one may be shorter)
// with a buffer that holds every record; adds the records to digest.
void feedInBlocks(Sonmarker* handle, std::span<const int16_t> samples, int32_t blockSize,
                  std::vector<unsigned char>& output, RecordDigest& digest);

}  // namespace sonmark::bench
