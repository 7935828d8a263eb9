// The library's 6-byte records, byte for byte: hash then 16-bit frame,
// little-endian. Files follow each other with no separator.
#include "record_writers.h"

namespace sonmark::cli {
namespace {

class BinaryWriter final : public RecordWriter {
public:
    explicit BinaryWriter(std::ostream& out) : out_(out) {}

    void beginFile(const std::string&) override {}
    void record(const audio::FingerprintRecord& r) override {
        const uint16_t frame = r.wireFrame();
        const char bytes[6] = {static_cast<char>(r.hash), static_cast<char>(r.hash >> 8),
                               static_cast<char>(r.hash >> 16), static_cast<char>(r.hash >> 24),
                               static_cast<char>(frame), static_cast<char>(frame >> 8)};
        out_.write(bytes, sizeof bytes);
    }
    void endFile(const FileReport&) override {}

private:
    std::ostream& out_;
};

}  // namespace

std::unique_ptr<RecordWriter> makeBinaryWriter(std::ostream& out) { return std::make_unique<BinaryWriter>(out); }

}  // namespace sonmark::cli
