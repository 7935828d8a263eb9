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

// Tags can hold many values ("A; B; C", over 100 characters): a line shows
// at most this many characters of each, the JSON and CSV all of it.
constexpr size_t kShownTagCharacters = 40;

// The first `limit` characters of UTF-8 text, with an ellipsis when cut.
std::string shortened(const std::string& text, size_t limit) {
    size_t characters = 0;
    for (size_t i = 0; i < text.size(); ++i) {
        if ((static_cast<unsigned char>(text[i]) & 0xC0) == 0x80) continue;  // inside a character
        if (characters++ == limit) return text.substr(0, i) + "\u2026";
    }
    return text;
}

// "#ID PATH (ARTIST - TITLE)": the id that `index remove` takes, the file,
// and its tags when it has any.
std::string trackLabel(const index::TrackInfo& t) {
    std::string label = "#" + std::to_string(t.id) + " " + t.meta.path;
    std::string tags = shortened(t.meta.artist, kShownTagCharacters);
    if (!t.meta.title.empty()) tags += (tags.empty() ? "" : " - ") + shortened(t.meta.title, kShownTagCharacters);
    return tags.empty() ? label : label + " (" + tags + ")";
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
            out_ << textField(a.clip) << "\tno match\tbest score " << a.result.bestScore;
            if (a.result.tooFewRecords)
                out_ << "\ttoo few records: " << a.result.queryRecords << ", a match needs "
                     << index::minimumRecords(a.result.threshold);
            if (a.verified == "unavailable") out_ << "\treference unreadable, not checked";
            out_ << timing << '\n';
        }
        for (size_t i = 0; i < a.result.matches.size(); ++i) {
            const auto& m = a.result.matches[i];
            out_ << textField(a.clip) << '	' << textField(trackLabel(a.tracks[i])) << "	at " << fixed(m.offsetSeconds, 2)
                 << " s\tscore " << m.score << "\tconfidence " << fixed(m.confidence, 3)
                 << (a.speed ? "\tspeed " + fixed(*a.speed, 3) : "")
                 << (a.verified == "confirmed" ? "\tchecked against the reference" : "") << timing << '\n';
        }
        for (size_t i = 0; i < a.result.alternatives.size(); ++i) {
            const auto& m = a.result.alternatives[i];
            out_ << textField(a.clip) << "\talternative\t" << textField(trackLabel(a.alternativeTracks[i])) << "\tat "
                 << fixed(m.offsetSeconds, 2) << " s\tscore " << m.score << "\tconfidence " << fixed(m.confidence, 3)
                 << '\n';
        }
    }

private:
    std::ostream& out_;
};

class JsonMatchWriter final : public MatchWriter {
    static nlohmann::json candidateList(const std::vector<index::MatchCandidate>& matches,
                                        const std::vector<index::TrackInfo>& tracks) {
        auto list = nlohmann::json::array();
        for (size_t i = 0; i < matches.size(); ++i) {
            const auto& m = matches[i];
            const auto& t = tracks[i];
            list.push_back({{"track", t.id},
                            {"path", t.meta.path},
                            {"title", t.meta.title},
                            {"artist", t.meta.artist},
                            {"offset", m.offsetSeconds},
                            {"score", m.score},
                            {"confidence", m.confidence}});
        }
        return list;
    }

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
            j["threshold"] = a.result.threshold;
            j["too_few_records"] = a.result.tooFewRecords;
            j["ambiguous"] = !a.result.alternatives.empty();
            j["votes"] = a.result.votes;
            j["candidates"] = candidateList(a.result.matches, a.tracks);
            j["alternatives"] = candidateList(a.result.alternatives, a.alternativeTracks);
        }
        if (a.verified) j["verified"] = *a.verified;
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
        // speed is empty without --speed-search, cpu_ms and match_ms without --timing; kind: match,
        // alternative (close to the best match), no match, too few records, or error; verified: the
        // check of a borderline answer against the reference's audio (confirmed, refuted, unavailable),
        // empty when there was none.
        out_ << "clip,rank,track,title,artist,path,offset,score,confidence,error,speed,cpu_ms,match_ms,kind,verified\n";
    }
    void write(const ClipAnswer& a) override {
        const std::string perClip = ',' + (a.speed ? fixed(*a.speed, 4) : "") + ',' +
                                    (a.cpuMilliseconds ? fixed(*a.cpuMilliseconds, 3) : "") + ',' +
                                    (a.matchMilliseconds ? fixed(*a.matchMilliseconds, 3) : "");
        if (a.error || a.result.matches.empty()) {
            const char* kind = a.error ? "error" : a.result.tooFewRecords ? "too few records" : "no match";
            out_ << csvField(a.clip) << ",0,,,,,,," << ',' << (a.error ? csvField(*a.error) : "") << perClip << ','
                 << kind << ',' << a.verified.value_or("") << '\n';
        }
        rows(a, a.result.matches, a.tracks, "match", perClip);
        rows(a, a.result.alternatives, a.alternativeTracks, "alternative", perClip);
    }

private:
    void rows(const ClipAnswer& a, const std::vector<index::MatchCandidate>& matches,
              const std::vector<index::TrackInfo>& tracks, const char* kind, const std::string& perClip) {
        for (size_t i = 0; i < matches.size(); ++i) {
            const auto& m = matches[i];
            const auto& t = tracks[i];
            out_ << csvField(a.clip) << ',' << i + 1 << ',' << t.id << ',' << csvField(t.meta.title) << ','
                 << csvField(t.meta.artist) << ',' << csvField(t.meta.path) << ',' << fixed(m.offsetSeconds, 3)
                 << ',' << m.score << ',' << fixed(m.confidence, 4) << ',' << perClip << ',' << kind << ','
                 << a.verified.value_or("") << '\n';
        }
    }

    std::ostream& out_;
};

}  // namespace

std::unique_ptr<MatchWriter> makeMatchWriter(const std::string& format, std::ostream& out) {
    if (format == "json") return std::make_unique<JsonMatchWriter>(out);
    if (format == "csv") return std::make_unique<CsvMatchWriter>(out);
    return std::make_unique<TextMatchWriter>(out);
}

}  // namespace sonmark::cli
