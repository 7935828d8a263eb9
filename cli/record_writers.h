// The writers behind makeRecordWriter, one file each, plus the number
// formatting they share.
#pragma once

#include <charconv>
#include <memory>
#include <ostream>
#include <string>
#include <string_view>

#include "record_writer.h"

namespace sonmark::cli {

std::unique_ptr<RecordWriter> makeTextWriter(std::ostream& out, const WriterOptions& options);
std::unique_ptr<RecordWriter> makeJsonWriter(std::ostream& out, const WriterOptions& options);
std::unique_ptr<RecordWriter> makeCsvWriter(std::ostream& out, const WriterOptions& options);
std::unique_ptr<RecordWriter> makeBinaryWriter(std::ostream& out);

// Builds one output line at a time without locale and, once its buffer has
// grown, without allocating: a long file makes millions of records.
class LineBuilder {
public:
    LineBuilder& number(uint64_t value) {
        char digits[24];
        const auto r = std::to_chars(digits, digits + sizeof digits, value);
        line_.append(digits, r.ptr);
        return *this;
    }
    LineBuilder& hex8(uint32_t value) {
        static constexpr char digits[] = "0123456789abcdef";
        for (int shift = 28; shift >= 0; shift -= 4) line_.push_back(digits[(value >> shift) & 0xF]);
        return *this;
    }
    // Seconds with millisecond precision.
    LineBuilder& seconds(double value) {
        char digits[32];
        const auto r = std::to_chars(digits, digits + sizeof digits, value, std::chars_format::fixed, 3);
        line_.append(digits, r.ptr);
        return *this;
    }
    LineBuilder& text(std::string_view s) {
        line_.append(s);
        return *this;
    }
    LineBuilder& put(char c) {
        line_.push_back(c);
        return *this;
    }
    void writeTo(std::ostream& out) {
        out.write(line_.data(), static_cast<std::streamsize>(line_.size()));
        line_.clear();
    }

private:
    std::string line_;
};

}  // namespace sonmark::cli
