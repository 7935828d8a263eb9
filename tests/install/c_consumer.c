/* Built against the installed package through pkg-config. */
#include <stdio.h>

#include <sonmark.h>

/* The exit status is 0 only if at least one byte of records was written, so a build that links but
   yields no output fails too. */
int main(void)
{
    static int16_t samples[40000];
    static unsigned char out[SONMARK_OUTPUT_BYTES(40000)];
    unsigned x = 7;
    for (int k = 0; k < 40000; ++k) {
        x = x * 1103515245u + 12345u;
        samples[k] = (int16_t)((int)((x >> 16) % 8001) - 4000 + ((k * 37) % 400) * 20);
    }
    Sonmarker *h = CreateSonmarker();
    int32_t bytes = (int32_t)sizeof out;
    ComputeSonmarks(h, samples, 40000, out, &bytes);
    /* The records lie in the caller's buffer, so they can be read after the handle is gone. */
    DestroySonmarker(h);
    printf("sonmark %s: %d records, first frame %u hash %u\n", SONMARK_VERSION_STRING,
           (int)(bytes / SONMARK_RECORD_BYTES), bytes ? SonmarkRecordFrame(out) : 0u,
           bytes ? SonmarkRecordHash(out) : 0u);
    return bytes > 0 ? 0 : 1;
}
