/*
 * Maps a format name to an enum value and that value to the writer for it, so a new format needs a
 * branch in both functions.
 */
#include "record_writer.h"

#include "record_writers.h"

namespace sonmark::cli {

std::optional<OutputFormat> parseOutputFormat(std::string_view name) {
    if (name == "text") return OutputFormat::text;
    if (name == "json") return OutputFormat::json;
    if (name == "csv") return OutputFormat::csv;
    if (name == "binary") return OutputFormat::binary;
    return std::nullopt;
}

double frameSeconds(uint64_t frame, int rate) {
    // The frame becomes a double before the multiplication, so the product cannot wrap. The rate
    // is the divisor and must be set.
    return static_cast<double>(frame) * audio::kHopSamples / static_cast<double>(rate);
}

std::unique_ptr<RecordWriter> makeRecordWriter(OutputFormat format, std::ostream& out,
                                               const WriterOptions& options) {
    switch (format) {
        case OutputFormat::text: return makeTextWriter(out, options);
        case OutputFormat::json: return makeJsonWriter(out, options);
        case OutputFormat::csv: return makeCsvWriter(out, options);
        case OutputFormat::binary: return makeBinaryWriter(out);
    }
    // Reached only by a value outside the enumerators.
    return nullptr;
}

}  // namespace sonmark::cli
