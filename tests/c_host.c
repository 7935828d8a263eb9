/* A host written in C: fingerprints two seconds of a generated signal
 * fed in blocks of 1000 samples and prints how many records came out. */
#include <math.h>
#include <stdio.h>
#include <stdlib.h>

#include "sonmark.h"

int main(void)
{
    /* At 8000 samples per second this is ten seconds of signal, fed in 80 calls. */
    enum { kBlock = 1000, kSamples = 80000 };
    static int16_t samples[kSamples];
    static unsigned char out[SONMARK_OUTPUT_BYTES(kBlock)];
    unsigned seed = 1;
    for (int k = 0; k < kSamples; ++k) {
        double t = k / 8000.0;
        /* The integer division k / 8000 raises the first tone by 200 Hz each second, from 440 to
           2240 Hz. The peaks add up to at most 6000 + 4000 + 1000 = 11000, which fits in int16_t. */
        double v = 6000.0 * sin(2.0 * 3.141592653589793 * (440.0 + 200.0 * (k / 8000)) * t)
                 + 4000.0 * sin(2.0 * 3.141592653589793 * 1250.0 * t * (1.0 + t / 10.0));
        seed = seed * 1103515245u + 12345u;
        v += (double)((seed >> 16) % 2001) - 1000.0;
        samples[k] = (int16_t)v;
    }

    Sonmarker *h = CreateSonmarker();
    if (h == NULL) {
        fputs("out of memory\n", stderr);
        return 1;
    }
    long records = 0;
    for (int offset = 0; offset < kSamples; offset += kBlock) {
        /* Goes in as the capacity and comes back as the bytes written, so it is set again for each
           block. Otherwise a block without records would leave a capacity of 0 for the next. */
        int32_t bytes = (int32_t)sizeof out;
        ComputeSonmarks(h, samples + offset, kBlock, out, &bytes);
        if (bytes % SONMARK_RECORD_BYTES != 0) return 1;
        for (int32_t k = 0; k < bytes; k += SONMARK_RECORD_BYTES) {
            if (records < 3)
                printf("frame %u hash %u\n", (unsigned)SonmarkRecordFrame(out + k),
                       (unsigned)SonmarkRecordHash(out + k));
            ++records;
        }
    }
    DestroySonmarker(h);
    printf("records: %ld\n", records);
    return 0;
}
