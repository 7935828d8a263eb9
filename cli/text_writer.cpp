// One record a line: frame, time in seconds, hash as 8 hex digits. With
// several files, each file's records follow a "# path" line.
#include "record_writers.h"

#include "text_field.h"

namespace sonmark::cli {
namespace {

class TextWriter final : public RecordWriter {
public:
    TextWriter(std::ostream& out, const WriterOptions& options) : out_(out), options_(options) {}

    void beginFile(const std::string& path) override {
        if (options_.manyFiles) line_.text("# ").text(textField(path)).put('\n').writeTo(out_);
    }
    void record(const audio::FingerprintRecord& r) override {
        line_.number(r.frame).put(' ').seconds(frameSeconds(r.frame, options_.rate)).put(' ').hex8(r.hash);
        line_.put('\n').writeTo(out_);
    }
    void endFile(const FileReport&) override {}

private:
    std::ostream& out_;
    WriterOptions options_;
    LineBuilder line_;
};

}  // namespace

std::unique_ptr<RecordWriter> makeTextWriter(std::ostream& out, const WriterOptions& options) {
    return std::make_unique<TextWriter>(out, options);
}

}  // namespace sonmark::cli
