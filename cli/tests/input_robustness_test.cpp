// Hostile and awkward input, end to end through the commands: inputs that
// cannot seek (a FIFO, a process substitution, /dev/stdin, -) give what the
// file gives; damaged and absurd files get an error that names the file and
// says what is wrong; bad option values are refused; a clip is read only as
// far as identification uses it; names and tags cannot break text output.
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <functional>
#include <nlohmann/json.hpp>
#include <sstream>
#include <thread>

#include "audio/wav_file.h"
#include "index_store_open.h"
#include "test_support.h"
#include "text_field.h"

namespace sonmark::cli::test {
namespace {

// Drives the tool with the same bytes arriving as a file, through a FIFO, through an inherited
// pipe or on standard input, and compares status, messages and output. runWithInput sets up the
// chosen route and runs the tool while a Feeder thread supplies the bytes, since the run blocks
// until the tool is done. Descriptor order is critical there: the last read end must be closed
// before the feeder is joined, or a blocked writer would wait for ever. Later tests build damaged
// files by patching headers at fixed offsets, limit how much of a clip is read, and check the
// escaping of text output.
constexpr int kRate = 8000;

// Writes bytes into a pipe or FIFO from a thread, `repeat` times over,
// stopping quietly when the reader goes away.
class Feeder {
public:
    // A FIFO: opened for writing once a reader has opened it.
    Feeder(const std::string& fifo, std::string bytes, int repeat = 1) : bytes_(std::move(bytes)) {
        // The path is captured by value, since the caller's string may be gone by the time the
        // thread uses it. The members are all initialised before the body starts the thread.
        thread_ = std::thread([this, fifo, repeat] {
            // Opening a FIFO for writing without blocking fails until it has a reader, so the loop
            // retries about every millisecond and looks at stop_ each time. A blocking open would
            // hang for good if the tool gave up before opening its input.
            int fd = -1;
            while (!stop_ && (fd = ::open(fifo.c_str(), O_WRONLY | O_NONBLOCK)) < 0) usleep(1000);
            // Reached without a descriptor only when the feeder was stopped before a reader came;
            // there is nothing to close.
            if (fd < 0) return;
            ::fcntl(fd, F_SETFL, 0);
            // The descriptor is back in blocking mode here, so a full pipe makes the writer wait.
            // In non-blocking mode that would be an error, which write takes for a reader that has
            // gone.
            write(fd, repeat);
        });
    }
    // A pipe's write end (taken over).
    Feeder(int fd, std::string bytes) : bytes_(std::move(bytes)) {
        thread_ = std::thread([this, fd] { write(fd, 1); });
    }
    // stop_ ends the wait for a reader and further repeats, but not a write that is already
    // blocked. Whoever destroys a Feeder must therefore have the read ends closed or drained
    // first, or the join never returns.
    ~Feeder() {
        stop_ = true;
        thread_.join();
    }
    // The thread holds a pointer to this object, so a copy or a move would leave it working on the
    // wrong one.
    Feeder(const Feeder&) = delete;
    Feeder& operator=(const Feeder&) = delete;

    // Stops a writer still waiting for its reader; returns the bytes written.
    uint64_t finish() {
        stop_ = true;
        thread_.join();
        // An empty thread takes the place of the joined one, so that the destructor has something
        // to join; joining a finished and already joined thread throws.
        thread_ = std::thread([] {});
        return written_;
    }

private:
    // Takes over fd and closes it on each way out, which is how the reader learns of the end of
    // the data. With empty bytes the inner loop does not run and the reader sees an end of file at
    // once.
    void write(int fd, int repeat) {
        for (int k = 0; k < repeat && !stop_; ++k)
            for (size_t at = 0; at < bytes_.size();) {
                // A pipe may accept only part of the data, so the position moves on by what was
                // really written. The callers ignore SIGPIPE beforehand; otherwise a reader that
                // closes early would kill the whole test process here.
                const ssize_t n = ::write(fd, bytes_.data() + at, bytes_.size() - at);
                // A signal interrupted the call before anything was written; the same bytes are
                // tried again.
                if (n < 0 && errno == EINTR) continue;
                if (n <= 0) {  // EPIPE: the reader has closed
                    ::close(fd);
                    return;
                }
                at += static_cast<size_t>(n);
                written_ += static_cast<uint64_t>(n);
            }
        ::close(fd);
    }

    std::string bytes_;
    // Set by the owner and read by the thread, hence atomic.
    std::atomic<bool> stop_{false};
    // The total over all repeats. finish reads it after the join, when it no longer changes.
    std::atomic<uint64_t> written_{0};
    std::thread thread_;
};

// How an input reaches the tool.
enum class Via { kFile, kFifo, kProcessSubstitution, kDevStdin, kDash };

const char* viaName(Via via) {
    switch (via) {
        case Via::kFile: return "file";
        case Via::kFifo: return "FIFO";
        case Via::kProcessSubstitution: return "/dev/fd/N";
        case Via::kDevStdin: return "/dev/stdin";
        case Via::kDash: return "-";
    }
    // Only a value outside the enumeration gets here.
    return "?";
}

// Runs the tool with `file`'s bytes arriving the chosen way; `args` names
// the input as "{}".
ToolResult runWithInput(Via via, const std::string& file, std::vector<std::string> args, const TempDir& dir) {
    // Read before any route is set up; the plain file route passes the path itself and does not
    // use these bytes.
    const std::string bytes = readBytes(file);
    // Replaces arguments that are exactly "{}" in this function's own copy of the list, so the
    // caller's list stays as it was.
    const auto withPath = [&](const std::string& path) {
        for (auto& a : args)
            if (a == "{}") a = path;
        return args;
    };
    // Lets a write to a closed pipe return an error to the feeder. The setting is for the whole
    // process and is not restored.
    signal(SIGPIPE, SIG_IGN);
    switch (via) {
        case Via::kFile:
            return runTool(withPath(file));
        case Via::kFifo: {
            // The name is the same for each call, so a FIFO left by an earlier case is unlinked
            // first; mkfifo fails on an existing path. Tests that check messages rely on this
            // name.
            const std::string fifo = dir.file("input.fifo");
            ::unlink(fifo.c_str());
            if (::mkfifo(fifo.c_str(), 0600) != 0) throw std::runtime_error("mkfifo failed");
            // Must start before the tool runs: the run below returns only when the tool has ended,
            // and the tool waits for this data.
            Feeder feeder(fifo, bytes);
            ToolResult result = runTool(withPath(fifo));
            // Also ends a feeder whose FIFO the tool never opened.
            feeder.finish();
            return result;
        }
        case Via::kProcessSubstitution: {
            int ends[2];
            if (::pipe(ends) != 0) throw std::runtime_error("pipe failed");
            // Declared outside the block so that it outlives the feeder, which is joined at the
            // block's end.
            ToolResult result;
            {
                Feeder feeder(ends[1], bytes);
                // The tool inherits the read end under the same number, so the path names a
                // descriptor that must stay open here until the run is over. It is closed before
                // the feeder is joined: while this process holds it, a blocked writer would never
                // see the reader go.
                result = runTool(withPath("/dev/fd/" + std::to_string(ends[0])));
                ::close(ends[0]);
            }
            return result;
        }
        case Via::kDevStdin:
        case Via::kDash: {
            int ends[2];
            if (::pipe(ends) != 0) throw std::runtime_error("pipe failed");
            // The pipe replaces this process's own standard input for the tool to inherit; the
            // saved copy brings the old one back.
            const int savedStdin = ::dup(STDIN_FILENO);
            ::dup2(ends[0], STDIN_FILENO);
            ::close(ends[0]);
            ToolResult result;
            {
                Feeder feeder(ends[1], bytes);
                // Both spellings read the same descriptor and differ only in the argument given to
                // the tool.
                result = runTool(withPath(via == Via::kDash ? "-" : "/dev/stdin"));
                ::dup2(savedStdin, STDIN_FILENO);  // the reader goes: the feeder stops
            }
            ::close(savedStdin);
            // Clears any end-of-file or error mark on the stream, so that it does not carry over
            // into later tests.
            std::clearerr(stdin);
            return result;
        }
    }
    return {};
}

// Drops the first tab-separated field of each line (identify's clip name).
std::string withoutFirstField(const std::string& text) {
    std::istringstream in(text);
    std::string out;
    // A line without a tab is kept whole: find gives npos, and adding 1 wraps to 0.
    // "clip.wav\tsong\t3" becomes "song\t3".
    for (std::string line; std::getline(in, line);) out += line.substr(line.find('\t') + 1) + '\n';
    return out;
}

// One signal in four formats, with an index made from the WAV file alone, so the other formats are
// matched against records of a different encoding.
class NonSeekableInput : public ::testing::Test {
protected:
    void SetUp() override {
        audio::writeWavFile(dir_.file("track.wav"), makeTestSignal(kRate, kRate * 20), kRate);
        runFfmpeg({"-i", dir_.file("track.wav"), dir_.file("track.flac")});
        runFfmpeg({"-i", dir_.file("track.wav"), "-c:a", "libmp3lame", dir_.file("track.mp3")});
        runFfmpeg({"-i", dir_.file("track.wav"), "-c:a", "libvorbis", dir_.file("track.ogg")});
        // A fatal failure here keeps the test body from running against an index that was not
        // filled.
        ASSERT_EQ(runTool({"index", "add", "--db", db_, dir_.file("track.wav")}).status, 0);
    }

    // Must stay above db_, whose initialiser calls it; members are initialised in order of
    // declaration.
    TempDir dir_;
    const std::string db_ = dir_.file("index.db");
};

TEST_F(NonSeekableInput, EveryCommandGivesWhatTheFileGives) {
    struct Command {
        const char* name;
        // Runs the command and reduces the outcome to text that should not depend on the route;
        // what names the input or the route is left out.
        std::function<std::string(Via, const std::string& file)> answer;  // normalised output
    };
    // Numbers the databases, so that each index add starts with an empty one. In a shared index
    // the listing would also show tracks from earlier routes.
    int fresh = 0;
    const Command commands[] = {
        {"fingerprint",
         [&](Via via, const std::string& f) {
             const ToolResult r = runWithInput(via, f, {"fingerprint", "{}"}, dir_);
             // Messages are part of the answer, so a warning that appears only for a pipe is a
             // difference too.
             return std::to_string(r.status) + "\n" + r.err + r.out;
         }},
        {"identify",
         [&](Via via, const std::string& f) {
             const ToolResult r = runWithInput(via, f, {"identify", "--db", db_, "{}"}, dir_);
             // The clip name necessarily changes with the route, so it is removed, and messages
             // are not compared.
             return std::to_string(r.status) + "\n" + withoutFirstField(r.out);
         }},
        {"index add",
         [&](Via via, const std::string& f) {
             const std::string db = dir_.file("fresh" + std::to_string(fresh++) + ".db");
             const ToolResult r = runWithInput(via, f, {"index", "add", "--db", db, "{}"}, dir_);
             // The result is judged by what was stored, since the output of the add itself names
             // the input.
             const ToolResult list = runTool({"index", "list", "--db", db, "--format", "json"});
             std::string answer = std::to_string(r.status) + "\n";
             std::istringstream lines(list.out);
             for (std::string line; std::getline(lines, line);) {
                 const auto track = nlohmann::json::parse(line);
                 // To a tenth of a second: through a pipe FFmpeg cannot trim
                 // an MP3's end padding (some milliseconds), which yields no record.
                 char duration[32];
                 // One decimal hides small differences in length: 20.04 and 19.98 both become
                 // 20.0.
                 std::snprintf(duration, sizeof duration, "%.1f", track["duration"].get<double>());
                 answer += track["records"].dump() + " records, " + duration + " s\n";
             }
             return answer;
         }},
        {"monitor",
         [&](Via via, const std::string& f) {
             const ToolResult r = runWithInput(via, f, {"monitor", "--db", db_, "{}"}, dir_);
             return std::to_string(r.status) + "\n" + r.err + r.out;
         }},
    };
    for (const char* format : {"wav", "flac", "mp3", "ogg"}) {
        const std::string file = dir_.file(std::string("track.") + format);
        for (const Command& command : commands) {
            const std::string expected = command.answer(Via::kFile, file);
            // Each answer starts with the exit status on a line of its own. Without this check a
            // command that failed the same way on every route would count as equal.
            ASSERT_EQ(expected.substr(0, 2), "0\n") << command.name << " " << format << ": " << expected;
            for (const Via via : {Via::kFifo, Via::kProcessSubstitution, Via::kDevStdin, Via::kDash})
                EXPECT_EQ(command.answer(via, file), expected) << command.name << ", " << format << " through " << viaName(via);
        }
    }
}

// A file built by a test case from the good fixtures.
struct Fixtures {
    // A reference, so the directory must outlive the fixtures.
    const TempDir& dir;
    std::string wav, ogg, opus, mp3, m4a, flac;  // their bytes
};

// The table can hold the same damage more than once with different routes, because the detection
// may work differently when the input cannot seek.
struct BadInput {
    const char* name;
    std::function<std::string(const Fixtures&)> bytes;
    Via via;
    const char* reason;  // start of the message after "sonmark: PATH: "
    // Adds --raw, which takes the input as bare samples without a header.
    bool raw = false;
};

// The length is rounded down: half of 1001 bytes is 500.
std::string cut(const std::string& bytes, double fraction) {
    return bytes.substr(0, static_cast<size_t>(static_cast<double>(bytes.size()) * fraction));
}

// Overwrites count bytes from `from` with deterministic noise.
std::string scribble(std::string bytes, size_t from, size_t count) {
    uint32_t noise = 7;
    // The second bound stops at the end of the data, so a range that reaches past it damages only
    // what is there.
    for (size_t k = from; k < from + count && k < bytes.size(); ++k) {
        noise = noise * 1664525u + 1013904223u;
        bytes[k] = static_cast<char>(noise >> 24);
    }
    return bytes;
}

uint32_t le32(const std::string& b, size_t at) {
    // Each byte goes through unsigned char first, as a plain char of 0x80 or more could be
    // negative and set all higher bits. The caller must make sure that four bytes exist at the
    // offset. 00 7D 00 00 reads as 32000.
    return static_cast<uint32_t>(static_cast<unsigned char>(b[at])) |
           static_cast<uint32_t>(static_cast<unsigned char>(b[at + 1])) << 8 |
           static_cast<uint32_t>(static_cast<unsigned char>(b[at + 2])) << 16 |
           static_cast<uint32_t>(static_cast<unsigned char>(b[at + 3])) << 24;
}

void putLe32(std::string& b, size_t at, uint32_t v) {
    // Overwrites four bytes in place, lowest first, and leaves the length alone; 32000 is stored
    // as 00 7D 00 00.
    for (int k = 0; k < 4; ++k) b[at + static_cast<size_t>(k)] = static_cast<char>((v >> (8 * k)) & 0xFF);
}

// A 16-bit mono WAV whose header says `rate`, holding `samples` samples.
std::string wavBytes(int rate, size_t samples) {
    TempDir dir;
    // The samples are made for 8000 Hz whatever the rate; only the header gets the odd value.
    audio::writeWavFile(dir.file("x.wav"), makeTestSignal(8000, samples), rate);
    return readBytes(dir.file("x.wav"));
}

TEST(BadInput, EachGetsAMessageSayingWhatIsWrongWithIt) {
    TempDir dir;
    audio::writeWavFile(dir.file("good.wav"), makeTestSignal(kRate, kRate * 20), kRate);
    for (const auto& [codec, name] : {std::pair{"libvorbis", "good.ogg"}, {"libopus", "good.opus"},
                                      {"libmp3lame", "good.mp3"}, {"aac", "good.m4a"}, {"flac", "good.flac"}})
        runFfmpeg({"-i", dir.file("good.wav"), "-c:a", codec, dir.file(name)});
    // The order must match the struct's members. They are all strings, so two swapped formats
    // would still compile and the cases would damage the wrong file.
    const Fixtures f{dir,
                     readBytes(dir.file("good.wav")),
                     readBytes(dir.file("good.ogg")),
                     readBytes(dir.file("good.opus")),
                     readBytes(dir.file("good.mp3")),
                     readBytes(dir.file("good.m4a")),
                     readBytes(dir.file("good.flac"))};

    // The data chunk declares twice the samples; the RIFF size agrees with the file.
    const auto longDataChunk = [](const Fixtures& f) {
        std::string b = f.wav;
        // The data size is at byte 40 of this header. For 20 s it goes from 320000 to 640000 while
        // the file keeps its length.
        putLe32(b, 40, le32(b, 40) * 2);
        return b;
    };
    const auto hugeFlacHeader = [](const Fixtures& f) {
        std::string b = f.flac;  // STREAMINFO's 36-bit sample count, all ones
        // The 4-byte marker and the 4-byte block header come first, hence the 8. The count's top
        // four bits are the low half of byte 13, whose upper half belongs to another field and is
        // kept by the OR. The result is 68719476735 samples, some 99 days at 8000 Hz.
        b[8 + 13] = static_cast<char>(b[8 + 13] | 0x0F);
        for (size_t k = 14; k < 18; ++k) b[8 + k] = static_cast<char>(0xFF);
        return b;
    };
    const BadInput cases[] = {
        {"long-data.wav", longDataChunk, Via::kFile, "truncated: the WAV header declares"},
        {"long-data.wav", longDataChunk, Via::kDash, "truncated: the WAV header declares"},
        {"cut.wav", [](const Fixtures& f) { return cut(f.wav, 0.5); }, Via::kFifo, "truncated: the WAV header declares"},
        {"cut30.ogg", [](const Fixtures& f) { return cut(f.ogg, 0.30); }, Via::kFile, "truncated: the file ends inside an Ogg page"},
        {"cut50.ogg", [](const Fixtures& f) { return cut(f.ogg, 0.50); }, Via::kFile, "truncated: the file ends inside an Ogg page"},
        {"cut77.ogg", [](const Fixtures& f) { return cut(f.ogg, 0.77); }, Via::kFile, "truncated: the file ends inside an Ogg page"},
        {"cut50.ogg", [](const Fixtures& f) { return cut(f.ogg, 0.50); }, Via::kDash, "truncated: the file ends inside an Ogg page"},
        {"cut50.opus", [](const Fixtures& f) { return cut(f.opus, 0.50); }, Via::kFile, "truncated: the file ends inside an Ogg page"},
        {"cut50.opus", [](const Fixtures& f) { return cut(f.opus, 0.50); }, Via::kFifo, "truncated: the file ends inside an Ogg page"},
        {"head.ogg", [](const Fixtures& f) { return f.ogg.substr(0, 200); }, Via::kFile, "damaged or cut short: the Ogg headers are incomplete (the input ends at byte 200)"},
        {"head.opus", [](const Fixtures& f) { return f.opus.substr(0, 200); }, Via::kFile, "damaged or cut short: the Ogg headers are incomplete (the input ends at byte 200)"},
        {"bad-head.ogg", [](const Fixtures& f) { return scribble(f.ogg, 40, 100); }, Via::kFile,
         "damaged or cut short: the Ogg headers are incomplete (the input ends at byte"},
        {"bad-middle.ogg", [](const Fixtures& f) { return scribble(f.ogg, f.ogg.size() / 2, 500); }, Via::kFile,
         "damaged: "},
        {"bad-middle.opus", [](const Fixtures& f) { return scribble(f.opus, f.opus.size() / 2, 500); }, Via::kFile,
         "damaged: "},
        {"cut.mp3", [](const Fixtures& f) { return cut(f.mp3, 0.001); }, Via::kFile,
         "not a media format FFmpeg knows: damaged, cut short or not audio (only the name says MP3)"},
        {"text.mp3", [](const Fixtures&) { return std::string("Just some text.\nNot audio at all.\n"); }, Via::kFile,
         "not a media format FFmpeg knows: damaged, cut short or not audio (only the name says MP3)"},
        {"cut.m4a", [](const Fixtures& f) { return cut(f.m4a, 0.5); }, Via::kFile, "damaged or truncated MP4/M4A file"},
        {"piped.m4a", [](const Fixtures& f) { return f.m4a; }, Via::kDash, "an MP4/M4A file cannot be read from a pipe"},
        {"1hz.wav", [](const Fixtures&) { return wavBytes(1, 100000); }, Via::kFile, "implausible sample rate of 1 Hz"},
        {"1hz.wav", [](const Fixtures&) { return wavBytes(1, 100000); }, Via::kDash, "implausible sample rate of 1 Hz"},
        {"endless.flac", hugeFlacHeader, Via::kFile, "implausible header, refused: it declares"},
        {"empty", [](const Fixtures&) { return std::string(); }, Via::kDash, "empty"},
        {"empty", [](const Fixtures&) { return std::string(); }, Via::kFifo, "empty"},
        {"empty.raw", [](const Fixtures&) { return std::string(); }, Via::kFile, "empty", true},
        {"empty.raw", [](const Fixtures&) { return std::string(); }, Via::kDash, "empty", true},
    };
    for (const BadInput& c : cases) {
        const std::string path = dir.file(c.name);
        // Names recur in the table, so the file is written anew for each case, even when the route
        // then feeds its bytes through a pipe.
        writeBytes(path, c.bytes(f));
        std::vector<std::string> args = {"fingerprint", "{}"};
        // Goes right after the command name, giving fingerprint --raw followed by the input.
        if (c.raw) args.insert(args.begin() + 1, "--raw");
        const ToolResult r = runWithInput(c.via, path, args, dir);
        // The message names the input as the tool was given it, not the file the bytes came from.
        // Only three routes occur in the table; a case using another one would need its own branch
        // here.
        const std::string shown = c.via == Via::kFile ? path
                                  : c.via == Via::kDash ? "-"
                                                        : dir.file("input.fifo");
        EXPECT_EQ(r.status, 1) << c.name << " through " << viaName(c.via);
        const std::string prefix = "sonmark: " + shown + ": " + c.reason;
        // Only the start is compared, since several reasons go on with sizes or positions that
        // depend on the encoder.
        EXPECT_EQ(r.err.substr(0, prefix.size()), prefix) << c.name << " through " << viaName(c.via) << ": " << r.err;
    }
    // /dev/null as raw input is empty input, as an empty file is.
    const ToolResult devNull = runTool({"fingerprint", "--raw", "/dev/null"});
    EXPECT_EQ(devNull.status, 1);
    EXPECT_EQ(devNull.err, "sonmark: /dev/null: empty: there is no data to read\n");
}

TEST(BadInput, ACutWavFileKeepsTheRecordsOfTheSamplesItHolds) {
    TempDir dir;
    // 64000 samples, or 128000 bytes of data; the patched header below declares 384000.
    const auto signal = makeTestSignal(kRate, kRate * 8);
    audio::writeWavFile(dir.file("whole.wav"), signal, kRate);
    std::string bytes = readBytes(dir.file("whole.wav"));
    putLe32(bytes, 40, le32(bytes, 40) * 3);  // the data chunk says 24 s, the RIFF size stays right
    writeBytes(dir.file("long-data.wav"), bytes);
    for (const Via via : {Via::kFile, Via::kFifo}) {
        const ToolResult r = runWithInput(via, dir.file("long-data.wav"), {"fingerprint", "-f", "binary", "{}"}, dir);
        EXPECT_EQ(r.status, 1) << viaName(via);
        // The samples present are all to be used, up to the last one, even though the status
        // reports an error.
        EXPECT_EQ(r.out, libraryBytes(signal, 4096)) << viaName(via);
    }
}

// Writers that cannot seek back (FFmpeg, sox and arecord on a pipe) leave
// placeholder sizes: such a stream is whole, not truncated.
TEST(BadInput, PlaceholderSizesOfStreamingWritersAreNoTruncation) {
    TempDir dir;
    const auto signal = makeTestSignal(kRate, kRate * 5);
    audio::writeWavFile(dir.file("whole.wav"), signal, kRate);
    const std::string whole = readBytes(dir.file("whole.wav"));
    const std::pair<uint32_t, uint32_t> placeholders[] = {  // RIFF size, data size
        {0xFFFFFFFFu, 0xFFFFFFFFu}, {0x7FFFF024u, 0x7FFFF000u}, {0x80000023u, 0x7FFFFFFFu}, {0, 0}};
    // In the second and third pair the RIFF size is the data size plus 36, the header's 44 bytes
    // less the 8 that the RIFF size does not count. The real data is 80000 bytes, far less than
    // the first three pairs declare, and the last pair declares none.
    for (const auto& [riff, data] : placeholders) {
        std::string bytes = whole;
        putLe32(bytes, 4, riff);
        putLe32(bytes, 40, data);
        writeBytes(dir.file("streamed.wav"), bytes);
        for (const Via via : {Via::kFile, Via::kDash}) {
            // Status and records must both match those of an intact file; accepting the stream but
            // reading zero samples would fail the comparison.
            const ToolResult r = runWithInput(via, dir.file("streamed.wav"), {"fingerprint", "-f", "binary", "{}"}, dir);
            EXPECT_EQ(r.status, 0) << std::hex << riff << " " << data << " " << viaName(via) << ": " << r.err;
            EXPECT_EQ(r.out, libraryBytes(signal, 4096)) << std::hex << riff << " " << data << " " << viaName(via);
        }
    }
}

TEST(BadOptions, NotANumberAndInfinityAreRefused) {
    const std::vector<std::vector<std::string>> cases = {
        {"monitor", "--db", "x.db", "--window", "nan"},     {"monitor", "--db", "x.db", "--window", "inf"},
        {"monitor", "--db", "x.db", "--step", "nan"},       {"monitor", "--db", "x.db", "--step", "-nan"},
        {"identify", "--db", "x.db", "--speed-step", "nan", "c.wav"},
        {"identify", "--db", "x.db", "--speed-range", "nan", "c.wav"},
        {"identify", "--db", "x.db", "--speed-range", "NaN", "c.wav"},
        {"identify", "--db", "x.db", "--clip-seconds", "nan", "c.wav"},
        {"identify", "--db", "x.db", "--clip-seconds", "1e999", "c.wav"},
    };
    // Neither x.db nor c.wav is created here, so the values have to be refused before the tool
    // tries to open them. 1e999 is too large for a double and is thus another way to write
    // infinity.
    for (const auto& args : cases) {
        const ToolResult r = runTool(args);
        // Status 2 stands for a wrong command line, unlike the 1 given for an input that cannot be
        // read.
        EXPECT_EQ(r.status, 2) << args[3] << " " << args[4];
        EXPECT_NE(r.err.find("is not a finite number"), std::string::npos) << r.err;
    }
}

TEST(BadOptions, AnUnknownOptionIsNamedNotTheArgumentItLeftMissing) {
    // A name with a leading dash is taken for an option, which leaves the command without its
    // file. The message must be about the dash and point to --, because a complaint about a
    // missing argument would hide the cause.
    for (const std::vector<std::string>& args :
         {std::vector<std::string>{"fingerprint", "-dash.wav"}, {"identify", "--db", "x.db", "-dash.wav"}}) {
        const ToolResult r = runTool(args);
        EXPECT_EQ(r.status, 2);
        EXPECT_NE(r.err.find("The following argument was not expected: -dash.wav"), std::string::npos) << r.err;
        EXPECT_NE(r.err.find("goes after --"), std::string::npos) << r.err;
        EXPECT_EQ(r.err.find("is required"), std::string::npos) << r.err;
    }
}

// Holds a 60 s track, long enough to offer more audio than either limit used by the tests, and
// keeps its samples for building clips.
class ClipLimit : public ::testing::Test {
protected:
    void SetUp() override {
        signal_ = makeTestSignal(kRate, kRate * 60);
        audio::writeWavFile(dir_.file("track.wav"), signal_, kRate);
        ASSERT_EQ(runTool({"index", "add", "--db", db_, dir_.file("track.wav")}).status, 0);
    }

    std::vector<int16_t> signal_;
    TempDir dir_;
    const std::string db_ = dir_.file("index.db");
};

TEST_F(ClipLimit, OnlyTheFirstSecondsOfAClipAreUsedAndANoteSaysSo) {
    // 56000 samples, exactly what a limit of 7 s should leave of the indexed track.
    const std::vector<int16_t> first(signal_.begin(), signal_.begin() + kRate * 7);
    audio::writeWavFile(dir_.file("first7.wav"), first, kRate);
    const ToolResult limited = runTool({"identify", "--db", db_, "--clip-seconds", "7", dir_.file("track.wav")});
    const ToolResult alone = runTool({"identify", "--db", db_, dir_.file("first7.wav")});
    ASSERT_EQ(limited.status, 0) << limited.err;
    // The clip names differ, so only the remaining fields are compared; they must be equal, as
    // both runs should see the same samples.
    EXPECT_EQ(withoutFirstField(limited.out), withoutFirstField(alone.out));
    EXPECT_EQ(limited.err, "sonmark: note: " + dir_.file("track.wav") +
                               ": identified from its first 7 s, the rest was not read (--clip-seconds)\n");
    // A clip shorter than the limit is read whole, so there is nothing to note.
    EXPECT_EQ(alone.err, "");
}

TEST_F(ClipLimit, AnEndlessInputIsReadOnlyAsFarAsIdentificationUses) {
    std::string raw;
    // Writes each sample as 16 bits, low byte first, with no header. The cast to unsigned makes
    // the high byte plain to extract: -2 is 0xFFFE and gives FE FF.
    for (const int16_t s : signal_) {
        raw.push_back(static_cast<char>(s & 0xFF));
        raw.push_back(static_cast<char>((static_cast<uint16_t>(s) >> 8) & 0xFF));
    }
    const int repeats = 20;  // 20 minutes of audio on offer
    // Needed here because this test uses a Feeder directly, not through runWithInput.
    signal(SIGPIPE, SIG_IGN);
    for (const bool speedSearch : {false, true}) {
        // A new name for each pass, since mkfifo fails if the path exists.
        const std::string fifo = dir_.file(speedSearch ? "endless2.fifo" : "endless.fifo");
        ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
        Feeder feeder(fifo, raw, repeats);
        std::vector<std::string> args = {"identify", "--db", db_, "--raw", "--clip-seconds", "30", fifo};
        if (speedSearch) args.push_back("--speed-search");
        const ToolResult r = runTool(args);
        // Called once the tool has ended and its read end is closed, so a writer blocked on a full
        // pipe wakes with an error and the join returns.
        const uint64_t written = feeder.finish();
        EXPECT_EQ(r.status, 0) << r.err;
        // The clip begins where the track begins, so the match must be at offset zero with or
        // without the speed search.
        EXPECT_NE(r.out.find("at 0.00 s"), std::string::npos) << r.out;
        // The writer was cut off soon after 30 s (the pipe holds some more).
        EXPECT_LT(written, raw.size()) << "speed search " << speedSearch;
    }
}

TEST(TextOutput, ControlCharactersInNamesAndTagsAreEscaped) {
    // Checks the escaping function by itself first; the commands below are then compared with its
    // result. The string for the C1 control is split because a hex escape would otherwise take in
    // the following 2 as another digit.
    const struct {
        const char* in;
        const char* shown;
    } fields[] = {
        {"plain name.wav", "plain name.wav"},
        {"two\nlines", "two\\nlines"},
        {"a\tb\rc", "a\\tb\\rc"},
        {"\x1b[31mred", "\\x1B[31mred"},
        {"back\\slash", "back\\\\slash"},
        {"del\x7f", "del\\x7F"},
        {"caf\xc3\xa9 \xe6\x97\xa5", "caf\xc3\xa9 \xe6\x97\xa5"},  // UTF-8 stays
        {"c1 \xc2\x9b" "2J", "c1 \\u009B2J"},                   // a C1 control
        {"latin1 \xe9t\xe9", "latin1 \\xE9t\\xE9"},             // not UTF-8
    };
    for (const auto& f : fields) EXPECT_EQ(textField(f.in), f.shown) << f.in;

    TempDir dir;
    const auto signal = makeTestSignal(kRate, kRate * 20);
    audio::writeWavFile(dir.file("plain.wav"), signal, kRate);
    // A line break could fake an extra output line, and the escape character starts a terminal
    // command.
    const std::string hostile = dir.file("line\nbreak\x1b[2J.wav");
    // The tags carry an escape, a bell, a line break and a tab, which is also the separator
    // between fields of the listing.
    runFfmpeg({"-i", dir.file("plain.wav"), "-metadata", "title=\x1b]0;owned\x07title\nsecond", "-metadata",
               "artist=tab\there", "-c:a", "flac", "-f", "wav", hostile});
    const std::string escaped = textField(hostile);
    // Shows that the name really was changed, so that the comparisons below cannot pass with raw
    // text on both sides.
    ASSERT_NE(escaped.find("line\\nbreak\\x1B[2J.wav"), std::string::npos);

    const ToolResult fingerprint = runTool({"fingerprint", dir.file("plain.wav"), hostile});
    ASSERT_EQ(fingerprint.status, 0) << fingerprint.err;
    EXPECT_NE(fingerprint.out.find("# " + escaped + "\n"), std::string::npos);

    const std::string db = dir.file("index.db");
    const ToolResult add = runTool({"index", "add", "--db", db, hostile});
    ASSERT_EQ(add.status, 0) << add.err;
    // The path must be the whole rest of the output after the first tab at or beyond position 6;
    // an unescaped line break in it would not match.
    EXPECT_EQ(add.out.substr(add.out.find('\t', 6) + 1), escaped + "\n");
    const ToolResult list = runTool({"index", "list", "--db", db});
    // Title, artist and path in one line with exactly one tab between them, so a tab inside a tag
    // cannot shift the fields.
    EXPECT_NE(list.out.find("\\x1B]0;owned\\x07title\\nsecond\ttab\\there\t" + textField(hostile) + "\n"),
              std::string::npos)
        << list.out;
    const ToolResult identify = runTool({"identify", "--db", db, hostile});
    EXPECT_EQ(identify.out.substr(0, escaped.size() + 1), escaped + "\t") << identify.out;
    // A last search over the full output of all four commands, for a raw escape in places the
    // checks above did not look at.
    for (const ToolResult* r : {&fingerprint, &add, &list, &identify})
        EXPECT_EQ(r->out.find('\x1b'), std::string::npos) << r->out;
}

// A duration of 1e308 once listed as -153722867280912930:-8 (an overflowed
// conversion); the longest one an index accepts lists as minutes, and 1e308
// is reported as damage, not printed.
TEST(TextOutput, DurationsListAsMinutesOrTheIndexIsReportedDamaged) {
    TempDir dir;
    const std::string db = dir.file("index.db");
    {
        // The inner block destroys the store before the tool opens the same database.
        const auto store = openIndex({.path = db, .createRate = kRate});
        store->addTrack({"long.wav", "", "", 3.1e8, 1}, {});
        store->addTrack({"short.wav", "", "", 61.4, 2}, {});
    }
    const ToolResult list = runTool({"index", "list", "--db", db});
    EXPECT_EQ(list.status, 0) << list.err;
    // 310000000 s is 5166666 whole minutes, or 309999960 s, with 40 s left. The 61.4 s track shows
    // as 1:01, its fraction dropped.
    EXPECT_NE(list.out.find("\t5166666:40\t"), std::string::npos) << list.out;
    EXPECT_NE(list.out.find("\t1:01\t"), std::string::npos) << list.out;

    {
        // Opens the index made above, this time without a rate, as nothing has to be created.
        const auto store = openIndex({.path = db});
        store->addTrack({"absurd.wav", "", "", 1e308, 3}, {});
    }
    const ToolResult damaged = runTool({"index", "list", "--db", db});
    // The absurd value was stored without complaint, so it is the listing that has to notice it
    // and fail.
    EXPECT_EQ(damaged.status, 1);
    EXPECT_EQ(damaged.out.find("-153722867280912930"), std::string::npos) << damaged.out;
    EXPECT_NE(damaged.err.find("duration"), std::string::npos) << damaged.err;
}

}  // namespace
}  // namespace sonmark::cli::test
