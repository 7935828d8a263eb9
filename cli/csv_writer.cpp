// A header line, then file,frame,time,hash per record (hash in decimal).
#include "record_writers.h"

namespace sonmark::cli {
namespace {

// RFC 4180 quoting, always applied so that any path is one field.
std::string quoted(const std::string& field) {
    std::string q = "\"";
    for (char c : field) {
        if (c == '"') q.push_back('"');
        q.push_back(c);
    }
    q.push_back('"');
    return q;
}

class CsvWriter final : public RecordWriter {
public:
    CsvWriter(std::ostream& out, const WriterOptions& options) : out_(out), options_(options) {
        line_.text("file,frame,time,hash\n").writeTo(out_);
    }

    void beginFile(const std::string& path) override { file_ = quoted(path); }
    void record(const FingerprintRecord& r) override {
        line_.text(file_).put(',').number(r.frame).put(',').seconds(frameSeconds(r.frame, options_.rate));
        line_.put(',').number(r.hash).put('\n').writeTo(out_);
    }
    void endFile(const FileReport&) override {}

private:
    std::ostream& out_;
    WriterOptions options_;
    std::string file_;
    LineBuilder line_;
};

}  // namespace

std::unique_ptr<RecordWriter> makeCsvWriter(std::ostream& out, const WriterOptions& options) {
    return std::make_unique<CsvWriter>(out, options);
}

}  // namespace sonmark::cli
