// Output of records and per-file summaries in one of the tool's formats.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>

#include "audio/audio_source.h"
#include "audio/stream_fingerprinter.h"

namespace sonmark::cli {

enum class OutputFormat { text, json, csv, binary };

// Names as given on the command line ("text", "json", "csv", "binary").
std::optional<OutputFormat> parseOutputFormat(std::string_view name);

struct FileReport {
    std::string path;
    const audio::AudioMetadata* metadata = nullptr;  // null when the file did not open
    uint64_t samples = 0;
    uint64_t records = 0;
    std::optional<std::string> error;  // reason the file failed
};

class RecordWriter {
public:
    virtual ~RecordWriter() = default;
    // Called once a file has opened, before its records.
    virtual void beginFile(const std::string& path) = 0;
    virtual void record(const audio::FingerprintRecord& record) = 0;
    // Called for every file, opened or not.
    virtual void endFile(const FileReport& report) = 0;
};

struct WriterOptions {
    int rate = 0;               // samples per second, to turn frames into seconds
    bool manyFiles = false;     // label the records of each file in text output
};

std::unique_ptr<RecordWriter> makeRecordWriter(OutputFormat format, std::ostream& out,
                                               const WriterOptions& options);

// Seconds from the stream start to the start of the frame.
double frameSeconds(uint64_t frame, int rate);

}  // namespace sonmark::cli
