// JSON Lines: {"type":"record",...} per record, {"type":"summary",...} per
// file, failed files included.
#include <nlohmann/json.hpp>

#include "record_writers.h"

namespace sonmark::cli {
namespace {

// The result includes the surrounding quotes and escapes, so it can be pasted into a line as a
// complete JSON value.
std::string jsonString(const std::string& s) {
    // File names need not be UTF-8; bad bytes become U+FFFD rather than
    // failing the output.
    return nlohmann::json(s).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

// Keeps a reference to the output stream, which must outlive the writer. For each file, beginFile
// has to come before the first record, because records take their file name from it; endFile works
// from the report alone.
class JsonWriter final : public RecordWriter {
public:
    JsonWriter(std::ostream& out, const WriterOptions& options) : out_(out), options_(options) {}

    // Encoded once per file, since every record line repeats the name.
    void beginFile(const std::string& path) override { file_ = jsonString(path); }
    // Assembles the line by hand instead of building a JSON object per record. That is valid
    // because the keys are fixed, the other values are numbers and the file name is already
    // encoded.
    void record(const audio::FingerprintRecord& r) override {
        line_.text(R"({"type":"record","file":)").text(file_).text(R"(,"frame":)").number(r.frame);
        line_.text(R"(,"time":)").seconds(frameSeconds(r.frame, options_.rate));
        line_.text(R"(,"hash":)").number(r.hash).text("}\n").writeTo(out_);
    }
    void endFile(const FileReport& report) override {
        // The ordered type keeps keys in the order they are added, so type, file and status lead
        // the line.
        nlohmann::ordered_json summary = {
            {"type", "summary"},
            {"file", report.path},
            {"status", report.error ? "error" : "ok"},
        };
        if (report.error) summary["error"] = *report.error;
        summary["records"] = report.records;
        summary["samples"] = report.samples;
        if (options_.rate > 0) summary["rate"] = options_.rate;
        // Length of the audio counted in samples, such as 80000 at 8000 per second giving 10.0. It
        // is left out when no rate is set, which also avoids a division by zero.
        if (options_.rate > 0) summary["seconds"] = static_cast<double>(report.samples) / options_.rate;
        if (const audio::AudioMetadata* m = report.metadata) {
            summary["format"] = m->formatName;
            summary["codec"] = m->codecName;
            if (m->sourceRate > 0) summary["source_rate"] = m->sourceRate;
            if (m->sourceChannels > 0) summary["source_channels"] = m->sourceChannels;
            // The duration the file claims, kept apart from the counted seconds because the two
            // can differ.
            if (m->durationSeconds) summary["declared_seconds"] = *m->durationSeconds;
            if (!m->title.empty()) summary["title"] = m->title;
            if (!m->artist.empty()) summary["artist"] = m->artist;
        }
        out_ << summary.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) << '\n';
    }

private:
    std::ostream& out_;
    WriterOptions options_;
    std::string file_;
    LineBuilder line_;
};

}  // namespace

std::unique_ptr<RecordWriter> makeJsonWriter(std::ostream& out, const WriterOptions& options) {
    return std::make_unique<JsonWriter>(out, options);
}

}  // namespace sonmark::cli
