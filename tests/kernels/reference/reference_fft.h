// The transform written exactly as its algorithm reads: tables built per
// call, the index recurrence, one butterfly at a time, then the bit
// reversal. The fast kernels are compared against it.
#pragma once

#include <array>
#include <cstdint>

namespace sonmark::reference {

struct Complex {
    int32_t re;
    int32_t im;
};

void fixedFft(std::array<Complex, 2048>& data);

}  // namespace sonmark::reference
