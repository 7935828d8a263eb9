#include "match_writer.h"

#include <cstdio>
#include <nlohmann/json.hpp>

#include "csv_field.h"
#include "text_field.h"

namespace sonmark::cli {
namespace {

std::string fixed(double value, int decimals) {
    char text[64];
    std::snprintf(text, sizeof text, "%.*f", decimals, value);
    return text;
}

std::string trackName(const index::TrackInfo& t) {
    if (t.meta.title.empty()) return t.meta.path;
    return t.meta.artist.empty() ? t.meta.title : t.meta.artist + " - " + t.meta.title;
}

class TextMatchWriter final : public MatchWriter {
public:
    explicit TextMatchWriter(std::ostream& out) : out_(out) {}
    void write(const ClipAnswer& a) override {
        const std::string timing =
            a.cpuMilliseconds ? "\t" + fixed(*a.cpuMilliseconds, 2) + " ms (match " + fixed(a.matchMilliseconds.value_or(0), 2) + " ms)" : "";
        if (a.error) {
            out_ << textField(a.clip) << "\terror\t" << *a.error << '\n';
        } else if (a.result.matches.empty()) {
            out_ << textField(a.clip) << "\tno match\tbest score " << a.result.bestScore << timing << '\n';
        }
        for (size_t i = 0; i < a.result.matches.size(); ++i) {
            const auto& m = a.result.matches[i];
            out_ << textField(a.clip) << '\t' << textField(trackName(a.tracks[i])) << "\tat " << fixed(m.offsetSeconds, 2)
                 << " s\tscore " << m.score << "\tconfidence " << fixed(m.confidence, 3)
                 << (a.speed ? "\tspeed " + fixed(*a.speed, 3) : "") << timing << '\n';
        }
    }

private:
    std::ostream& out_;
};

class JsonMatchWriter final : public MatchWriter {
public:
    explicit JsonMatchWriter(std::ostream& out) : out_(out) {}
    void write(const ClipAnswer& a) override {
        nlohmann::json j{{"clip", a.clip}};
        if (a.error) {
            j["error"] = *a.error;
        } else {
            j["match"] = !a.result.matches.empty();
            j["best_score"] = a.result.bestScore;
            j["query_records"] = a.result.queryRecords;
            auto candidates = nlohmann::json::array();
            for (size_t i = 0; i < a.result.matches.size(); ++i) {
                const auto& m = a.result.matches[i];
                const auto& t = a.tracks[i];
                candidates.push_back({{"track", t.id},
                                      {"path", t.meta.path},
                                      {"title", t.meta.title},
                                      {"artist", t.meta.artist},
                                      {"offset", m.offsetSeconds},
                                      {"score", m.score},
                                      {"confidence", m.confidence}});
            }
            j["candidates"] = candidates;
        }
        if (a.speed) j["speed"] = *a.speed;
        if (a.cpuMilliseconds) j["cpu_ms"] = *a.cpuMilliseconds;
        if (a.matchMilliseconds) j["match_ms"] = *a.matchMilliseconds;
        out_ << j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) << '\n';
    }

private:
    std::ostream& out_;
};

class CsvMatchWriter final : public MatchWriter {
public:
    explicit CsvMatchWriter(std::ostream& out) : out_(out) {
        out_ << "clip,rank,track,title,artist,path,offset,score,confidence,error\n";
    }
    void write(const ClipAnswer& a) override {
        if (a.error || a.result.matches.empty()) {
            out_ << csvField(a.clip) << ",0,,,,,,," << ',' << (a.error ? csvField(*a.error) : "") << '\n';
        }
        for (size_t i = 0; i < a.result.matches.size(); ++i) {
            const auto& m = a.result.matches[i];
            const auto& t = a.tracks[i];
            out_ << csvField(a.clip) << ',' << i + 1 << ',' << t.id << ',' << csvField(t.meta.title) << ','
                 << csvField(t.meta.artist) << ',' << csvField(t.meta.path) << ',' << fixed(m.offsetSeconds, 3)
                 << ',' << m.score << ',' << fixed(m.confidence, 4) << ",\n";
        }
    }

private:
    std::ostream& out_;
};

}  // namespace

std::unique_ptr<MatchWriter> makeMatchWriter(const std::string& format, std::ostream& out) {
    if (format == "json") return std::make_unique<JsonMatchWriter>(out);
    if (format == "csv") return std::make_unique<CsvMatchWriter>(out);
    return std::make_unique<TextMatchWriter>(out);
}

}  // namespace sonmark::cli
