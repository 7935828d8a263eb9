// A header line, then file,frame,time,hash per record (hash in decimal).
#include "csv_field.h"
#include "record_writers.h"

namespace sonmark::cli {
namespace {

class CsvWriter final : public RecordWriter {
public:
    CsvWriter(std::ostream& out, const WriterOptions& options) : out_(out), options_(options) {
        // Written on construction, so the header appears even when no file yields a record.
        line_.text("file,frame,time,hash\n").writeTo(out_);
    }

    // The path is quoted once per file and reused in each row, so beginFile has to come before the
    // file's first record.
    void beginFile(const std::string& path) override { file_ = csvField(path); }
    void record(const audio::FingerprintRecord& r) override {
        line_.text(file_).put(',').number(r.frame).put(',').seconds(frameSeconds(r.frame, options_.rate));
        line_.put(',').number(r.hash).put('\n').writeTo(out_);
    }
    // The report is ignored: a file that failed shows here only as missing rows.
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
