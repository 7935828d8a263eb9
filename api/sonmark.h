/*
 * sonmark: landmark audio fingerprints from a stream of 16-bit mono samples.
 *
 * Usage:
 *
 *     Sonmarker *h = CreateSonmarker();            // NULL only when out of memory
 *     static unsigned char out[SONMARK_OUTPUT_BYTES(4096)];
 *     while (read_block(samples, 4096, &n)) {
 *         int32_t bytes = (int32_t)sizeof out;     // capacity in, bytes written out
 *         ComputeSonmarks(h, samples, n, out, &bytes);
 *         for (int32_t k = 0; k < bytes; k += SONMARK_RECORD_BYTES)
 *             use(SonmarkRecordHash(out + k), SonmarkRecordFrame(out + k));
 *     }
 *     InitSonmarker(h);                            // next stream starts at frame 0
 *     DestroySonmarker(h);
 *
 * What comes out. Each record is 6 bytes: the 32-bit hash (little-endian),
 * then the 16-bit frame index of its anchor peak (little-endian), counted
 * from 0 at CreateSonmarker or InitSonmarker and wrapping at 65536. Frames
 * are 2048 samples long at a hop of 512; the library takes no sample rate.
 * A call writes the records that its block completed, ordered by frame (as
 * an unsigned 16-bit number), then by hash, each (frame, hash) once.
 *
 * The byte count. On entry *outputBytes is the capacity of output in bytes;
 * on return it is the number of bytes written, always a multiple of 6.
 *   - Capacity 0 or negative: the call does nothing at all (the block is
 *     not consumed, *outputBytes keeps its value).
 *   - Capacity below what the block completed: the records of the lowest
 *     frames are written and the rest are lost; the call does not say so.
 *     Size the buffer with SONMARK_OUTPUT_BYTES(sampleCount) to never lose
 *     any record.
 *
 * Latency, and no flush. A record anchored in frame F is reported by the
 * call that completes frame F + 29 (about 15,000 samples later). There is no
 * flush: anchors in the last 29 frames before InitSonmarker or
 * DestroySonmarker never yield records. No record appears before 16896
 * samples have been fed.
 *
 * Cuts. Blocks may have any size, including 0. How a stream is cut changes
 * only which call reports a record, never which records the stream yields.
 * The stream is analysed on two frame grids 256 samples apart; the same
 * (frame, hash) from both grids is written once when both arrive in one
 * call, and once by each call when they arrive in different calls:
 * de-duplication covers one call only.
 *
 * Long calls. De-duplication compares the 16-bit frame field, so one call
 * that completes more than 65536 frames (33,554,432 samples and more, about
 * 70 minutes at 8000 Hz) writes once two records whose frames differ by a
 * multiple of 65536 and whose hashes are equal. Keep each call well below
 * that (blocks of a few thousand samples are usual) and the rule above
 * holds for any cut.
 *
 * Bad calls. A null handle, a null outputBytes, a negative sampleCount, a
 * null samples with a positive sampleCount or a null output with a positive
 * capacity: the call reads nothing, consumes nothing, changes no state and
 * writes 0 to *outputBytes (a null outputBytes makes it do nothing).
 * DestroySonmarker(NULL) does nothing.
 *
 * Out of memory. No C++ exception leaves these functions. CreateSonmarker
 * returns NULL. ComputeSonmarks writes 0 bytes and restarts the stream, as
 * InitSonmarker would: the handle stays usable, the next block is frame 0
 * of a new stream.
 *
 * Threads. The library starts no thread and keeps no global state. One
 * handle must not be used by two threads at once; different handles may be
 * used in parallel.
 */
#ifndef SONMARK_H
#define SONMARK_H

#include <stdint.h>

#include "sonmark_version.h"

#if defined(SONMARK_BUILDING_LIBRARY)
#define SONMARK_API __attribute__((visibility("default")))
#else
#define SONMARK_API
#endif

#ifdef __cplusplus
extern "C" {
#endif

/* Opaque fingerprinter handle. */
typedef struct Sonmarker Sonmarker;

/* One output record exactly as written: hash then frame, little-endian,
 * 6 bytes with no padding and no alignment requirement. */
typedef struct PackedFingerprint {
    uint8_t hash[4];
    uint8_t frame[2];
} PackedFingerprint;

#define SONMARK_RECORD_BYTES 6

/* Capacity that can never be exceeded by one call with sampleCount samples:
 * each of the two frame grids completes at most ceil(n / 512) frames, and a
 * frame anchors at most 2 x 2 x 492 records. Real audio yields a few dozen
 * records per frame at most; this bound is the worst case. */
#define SONMARK_OUTPUT_BYTES(sampleCount) \
    ((((int64_t)(sampleCount) + 511) / 512) * 2 * 1968 * SONMARK_RECORD_BYTES)

/* Reads the fields of the record that starts at p. */
static inline uint32_t SonmarkRecordHash(const void *p)
{
    const uint8_t *b = (const uint8_t *)p;
    return (uint32_t)b[0] | ((uint32_t)b[1] << 8) | ((uint32_t)b[2] << 16) |
           ((uint32_t)b[3] << 24);
}

static inline uint16_t SonmarkRecordFrame(const void *p)
{
    const uint8_t *b = (const uint8_t *)p;
    return (uint16_t)(b[4] | (b[5] << 8));
}

/* Makes a handle at the start of a stream. Returns NULL when out of memory. */
SONMARK_API Sonmarker *CreateSonmarker(void);

/* Starts a new stream: frame numbering restarts at 0, nothing of the
 * previous stream is used again. */
SONMARK_API void InitSonmarker(Sonmarker *handle);

/* Feeds sampleCount samples (16-bit mono, stream order) and writes the
 * records they completed into output; see the byte-count rule above. */
SONMARK_API void ComputeSonmarks(Sonmarker *handle, const int16_t *samples,
                                 int32_t sampleCount, void *output,
                                 int32_t *outputBytes);

/* Frees the handle. */
SONMARK_API void DestroySonmarker(Sonmarker *handle);

#ifdef __cplusplus
}
#endif

#endif /* SONMARK_H */
