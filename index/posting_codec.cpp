/*
 * Packs ordered (track, key) entries into varint deltas and reads them back. The append side
 * writes the pairs that forEachPosting sums up again, and both decoders here run on that loop, so
 * the two must change together.
 */
#include "index/posting_codec.h"

namespace sonmark::index {
namespace {

void putVarint(std::string &out, uint64_t v)
{
    // Low seven bits go first, with the high bit set while more follow: 300 becomes 0xAC 0x02.
    while (v >= 0x80) {
        out.push_back(static_cast<char>((v & 0x7F) | 0x80));
        v >>= 7;
    }
    out.push_back(static_cast<char>(v));
}

} // namespace

// Reads one varint at pos; false when the bytes end early or it overflows.
bool detail::getVarint(std::span<const unsigned char> bytes, size_t &pos, uint64_t &v)
{
    v = 0;
    for (int shift = 0; shift < 64; shift += 7) {
        if (pos >= bytes.size())
            return false;
        const unsigned char b = bytes[pos++];
        v |= static_cast<uint64_t>(b & 0x7F) << shift;
        if (!(b & 0x80))
            return true;
    }
    return false;
}

int64_t appendPostings(std::string &out, int64_t lastTrack, std::span<const PostingEntry> entries)
{
    uint64_t key = 0;
    for (const PostingEntry &e : entries) {
        const auto dt = static_cast<uint64_t>(e.track - lastTrack);
        putVarint(out, dt);
        // From lastTrack 0, entries (5,70), (5,75), (8,64) give 5 70, 0 5, 3 64.
        putVarint(out, dt != 0 ? e.key : e.key - key);
        lastTrack = e.track;
        key = e.key;
    }
    return lastTrack;
}

std::optional<std::vector<PostingEntry>> decodePostings(std::span<const unsigned char> bytes)
{
    std::vector<PostingEntry> out;
    if (!forEachPosting(bytes, [&](const PostingEntry &e) { out.push_back(e); }))
        return std::nullopt;
    return out;
}

std::optional<int64_t> lastTrackOf(std::span<const unsigned char> bytes)
{
    // Tracks exist only as running sums, so finding the last one takes a full decode.
    int64_t last = 0;
    if (!forEachPosting(bytes, [&](const PostingEntry &e) { last = e.track; }))
        return std::nullopt;
    return last;
}

} // namespace sonmark::index
