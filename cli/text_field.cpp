/*
 * Makes one left-to-right pass over the bytes: textField settles ASCII itself and asks utf8Length
 * about bytes from 0x80 up, where a length of 0 sends just that byte to the hex escape.
 */
#include "text_field.h"

#include <cstdio>

namespace sonmark::cli {
namespace {

// Length of the well-formed UTF-8 sequence at text[at], 0 if there is none.
size_t utf8Length(std::string_view text, size_t at) {
    const auto byte = [&](size_t k) { return static_cast<unsigned char>(text[k]); };
    const unsigned char lead = byte(at);
    size_t length = 0;
    unsigned least = 0;  // smallest code point of that length (no overlong forms)
    if (lead >= 0xC2 && lead <= 0xDF) length = 2, least = 0x80;
    else if (lead >= 0xE0 && lead <= 0xEF) length = 3, least = 0x800;
    else if (lead >= 0xF0 && lead <= 0xF4) length = 4, least = 0x10000;
    else return 0;
    if (at + length > text.size()) return 0;
    // Strips the length marker, leaving 5, 4 or 3 payload bits, so C3 A9 starts as 3 and ends as 3
    // << 6 | 0x29 = 0xE9.
    unsigned code = lead & (0x7Fu >> length);
    for (size_t k = 1; k < length; ++k) {
        if ((byte(at + k) & 0xC0) != 0x80) return 0;
        code = code << 6 | (byte(at + k) & 0x3Fu);
    }
    // The byte patterns alone do not rule these out: E0 80 80 decodes to 0, below 0x800, and ED A0
    // 80 to the surrogate 0xD800.
    if (code < least || code > 0x10FFFF || (code >= 0xD800 && code <= 0xDFFF)) return 0;
    return length;
}

}  // namespace

std::string textField(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    char escape[8];
    for (size_t at = 0; at < text.size();) {
        const auto c = static_cast<unsigned char>(text[at]);
        if (c >= 0x20 && c < 0x7F) {
            if (c == '\\') out.push_back('\\');
            out.push_back(static_cast<char>(c));
            ++at;
        } else if (c == '\n' || c == '\t' || c == '\r') {
            out.push_back('\\');
            out.push_back(c == '\n' ? 'n' : c == '\t' ? 't' : 'r');
            ++at;
        } else if (const size_t length = c >= 0x80 ? utf8Length(text, at) : 0; length > 0) {
            // U+0080..U+009F are C1 controls (U+009B starts an escape sequence).
            if (length == 2 && c == 0xC2 && static_cast<unsigned char>(text[at + 1]) < 0xA0) {
                std::snprintf(escape, sizeof escape, "\\u%04X", static_cast<unsigned char>(text[at + 1]));
                out += escape;
            } else {
                out.append(text.substr(at, length));
            }
            at += length;
        } else {
            // Advancing a single byte lets a valid character right after a broken one still be
            // read.
            std::snprintf(escape, sizeof escape, "\\x%02X", c);
            out += escape;
            ++at;
        }
    }
    return out;
}

}  // namespace sonmark::cli
