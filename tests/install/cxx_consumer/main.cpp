// Built against the installed package through find_package(sonmark).
#include <sonmark.h>

#include <cstdio>
#include <memory>
#include <vector>

int main() {
    std::vector<int16_t> samples(40000);
    for (size_t k = 0; k < samples.size(); ++k) {
        // The arithmetic is unsigned: for k = 0 the result 0 - 7000 wraps around, and the cast
        // keeps the low 16 bits, which gives -7000.
        samples[k] = static_cast<int16_t>(((k * 7919) % 6001) + ((k * 37) % 400) * 20 - 7000);
    }
    // The deleter's type is a function pointer, so the function itself must be passed as the
    // second argument.
    std::unique_ptr<Sonmarker, decltype(&DestroySonmarker)> h(CreateSonmarker(), DestroySonmarker);
    std::vector<unsigned char> out(SONMARK_OUTPUT_BYTES(samples.size()));
    int32_t bytes = static_cast<int32_t>(out.size());
    ComputeSonmarks(h.get(), samples.data(), static_cast<int32_t>(samples.size()), out.data(), &bytes);
    std::printf("sonmark %s: %d records\n", SONMARK_VERSION_STRING, bytes / SONMARK_RECORD_BYTES);
    return bytes > 0 ? 0 : 1;
}
