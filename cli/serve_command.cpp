/*
 * Turns the command line into server settings and runs an HTTP server that passes each request to
 * one IdentificationService. execute() settles the write token first, then the listen address, and
 * only then opens the index and the server, so a mistake in the options is reported before either
 * is touched. An empty token stands for a server that refuses writes, which is why a token source
 * that yields nothing ends the command instead of passing for no token.
 */
#include "serve_command.h"

#include <CLI/CLI.hpp>
#include <cmath>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>
#include <thread>

#include "exit_codes.h"
#include "finite_range.h"
#include "identification_service.h"
#include "index_store_open.h"
#include "serve/http_server.h"

namespace sonmark::cli {
namespace {

// Strips whitespace at both ends, such as the newline that usually ends a token file: " abc\n"
// gives "abc", and a blank string gives an empty one. The casts matter because std::isspace is
// undefined for negative values, which a plain char can hold.
std::string trimmed(std::string s) {
    while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.pop_back();
    size_t start = 0;
    while (start < s.size() && std::isspace(static_cast<unsigned char>(s[start]))) ++start;
    return s.substr(start);
}

class ServeCommand final : public Command {
public:
    const char* name() const override { return "serve"; }
    const char* summary() const override { return "Answer identification requests over HTTP, with a page to try it"; }

    // Binds each option to the member it fills, so this object must still exist when the parse
    // runs. Range checks happen during the parse and end it with a usage error.
    void configure(CLI::App& app) override {
        app.add_option("--db", db_, "Index: a SQLite file, postgresql://... or env:NAME")->required();
        app.add_option("--listen", listen_, "Address and port to listen on (port 0: any free one)")
            ->capture_default_str();
        app.add_option("--threads", threads_, "Requests served in parallel (default: one per core)")
            ->check(CLI::Range(1, 1024));
        app.add_option("--write-token-file", tokenFile_,
                       "Allow adding and removing tracks to requests that carry the token in this file");
        app.add_option("--write-token-env", tokenEnv_,
                       "Allow adding and removing tracks to requests that carry the token in this environment variable");
        app.add_option("--max-body-mb", maxBodyMegabytes_, "Largest request body, in MB")
            ->check(CLI::Range(0.001, 4096.0))
            ->capture_default_str();
        app.add_option("--max-track-seconds", maxTrackSeconds_, "Longest track added, in seconds (a clip to identify is\n"
                       "cut at its clip_seconds, 120 by default, as identify cuts it)")
            ->check(finiteRange(1.0, 86400.0))
            ->capture_default_str();
        app.add_option("--header-timeout", headerSeconds_,
                       "Seconds a request header may take to arrive; also the idle time kept between requests")
            ->check(CLI::Range(0.1, 3600.0))
            ->capture_default_str();
        app.add_option("--request-timeout", requestSeconds_, "Seconds a request body may take to arrive")
            ->check(CLI::Range(0.1, 86400.0))
            ->capture_default_str();
        app.add_option("--max-requests", maxRequests_, "Requests in progress at once; more get 429 (default: 4 per thread)")
            ->check(CLI::Range(1, 100000));
        app.footer(
            "API: POST /v1/identify (body: an audio file, or ?raw=1&rate=R for s16le mono; top, threshold,\n"
            "speed_search, more_phases, name as query parameters) answers as one line of `identify --format json`;\n"
            "POST /v1/match-picture (PNG); GET /v1/tracks, /v1/stats, /healthz; POST /v1/tracks (?path=,\n"
            "?title=, ?artist=) and DELETE /v1/tracks/ID with the header Authorization: Bearer TOKEN;\n"
            "POST /v1/monitor?raw=1 (a chunked upload of a live stream) answers with Server-Sent Events.\n"
            "The page at / tries it in a browser. Stops on SIGTERM or SIGINT after the requests in flight.\n"
            "Exit status: 0 stopped, 1 the index or the address could not be used, 2 usage error.");
    }

    // Returns kExitUsage for conflicting options or a malformed address, and kExitSomeFailed when
    // the token, the index or the address cannot be used. Otherwise it blocks until the server
    // stops.
    int execute(const CommandIo& io) override {
        std::string token;
        if (!tokenFile_.empty() && !tokenEnv_.empty()) {
            io.err << "sonmark: give either --write-token-file or --write-token-env\n";
            return kExitUsage;
        }
        if (!tokenFile_.empty()) {
            std::ifstream file(tokenFile_);
            std::stringstream text;
            text << file.rdbuf();
            // A failed open leaves file in a failed state, which this tests. An empty file gets
            // past it and is stopped by the length check further down.
            if (!file) {
                io.err << "sonmark: cannot read the write token file " << tokenFile_ << '\n';
                return kExitSomeFailed;
            }
            token = trimmed(text.str());
        } else if (!tokenEnv_.empty()) {
            const char* value = std::getenv(tokenEnv_.c_str());
            // getenv gives null for an unset variable, so unset, empty and blank values all end in
            // the same message.
            token = value ? trimmed(value) : "";
            if (token.empty()) {
                io.err << "sonmark: the environment variable " << tokenEnv_ << " holds no write token\n";
                return kExitSomeFailed;
            }
        }
        // Applies only when a token source was named; with neither option the token stays empty
        // and startup goes on. The length is taken after trimming.
        if ((!tokenFile_.empty() || !tokenEnv_.empty()) && token.size() < 16) {
            io.err << "sonmark: the write token is too short: use at least 16 characters\n";
            return kExitSomeFailed;
        }

        serve::ServerOptions server;
        // The last colon separates the port, because an IPv6 address has colons of its own:
        // [::1]:8080 splits into [::1] and 8080, and the brackets are then dropped to leave ::1.
        const size_t colon = listen_.rfind(':');
        if (colon == std::string::npos) {
            io.err << "sonmark: --listen takes ADDRESS:PORT, e.g. 127.0.0.1:8080\n";
            return kExitUsage;
        }
        server.host = listen_.substr(0, colon);
        if (server.host.size() > 2 && server.host.front() == '[' && server.host.back() == ']')
            server.host = server.host.substr(1, server.host.size() - 2);
        try {
            // stoi throws when there is no number or it does not fit an int, and the range test
            // throws too, so each case gets the same message. The test must come before the cast,
            // which would turn 70000 into 4464.
            const int port = std::stoi(listen_.substr(colon + 1));
            if (port < 0 || port > 65535) throw std::out_of_range("port");
            server.port = static_cast<uint16_t>(port);
        } catch (const std::exception&) {
            io.err << "sonmark: --listen: not a port: " << listen_.substr(colon + 1) << '\n';
            return kExitUsage;
        }
        // hardware_concurrency() may return 0 when the count is unknown; max keeps at least one
        // thread.
        server.threads = threads_ ? threads_ : std::max(1u, std::thread::hardware_concurrency());
        // A megabyte is 1,000,000 bytes here, so the default of 64 allows 64,000,000.
        server.maxBodyBytes = static_cast<uint64_t>(maxBodyMegabytes_ * 1e6);
        // Scaled to milliseconds before the fraction is cut: 0.1 s becomes 100 ms, not 0.
        server.headerTimeout = std::chrono::milliseconds(static_cast<long long>(headerSeconds_ * 1000));
        server.requestTimeout = std::chrono::milliseconds(static_cast<long long>(requestSeconds_ * 1000));
        // Needs server.threads to be final: 8 threads give 32 requests.
        server.maxConcurrent = maxRequests_ ? maxRequests_ : 4 * server.threads;

        try {
            // Declared before the server because the handler keeps a reference to it; destruction
            // runs in reverse, so the service outlives the server.
            IdentificationService service({.db = db_, .writeToken = token, .maxTrackSeconds = maxTrackSeconds_});
            serve::HttpServer http(server, [&service](const serve::HttpRequest& r) { return service.route(r); },
                                   io.err);
            // The port comes from http, since server.port is still 0 when any free one was asked
            // for. A host with colons gets its brackets back to form a valid URL. The flush shows
            // the line before run() blocks.
            io.err << "sonmark: serving " << indexDisplayName(db_) << " on http://"
                   << (server.host.find(':') != std::string::npos ? "[" + server.host + "]" : server.host) << ':'
                   << http.port() << "/ (" << server.threads << " threads, writes "
                   << (token.empty() ? "refused" : "allowed with the token") << ")\n"
                   << std::flush;
            http.run(true);
        } catch (const index::StoreError& e) {
            io.err << "sonmark: " << e.what() << '\n';
            return kExitSomeFailed;
        } catch (const std::runtime_error& e) {
            // Other standard exceptions travel on to run(), which prints them in the same form
            // with the same status.
            io.err << "sonmark: " << e.what() << '\n';
            return kExitSomeFailed;
        }
        io.err << "sonmark: stopped\n";
        return kExitOk;
    }

private:
    std::string db_;
    // Loopback by default, so other machines cannot connect unless another address is given.
    std::string listen_ = "127.0.0.1:8080";
    // 0 means not given, here and in maxRequests_; the range checks start at 1, so the command
    // line cannot supply it.
    unsigned threads_ = 0;
    std::string tokenFile_;
    std::string tokenEnv_;
    double maxBodyMegabytes_ = 64;
    double maxTrackSeconds_ = 7200;
    double headerSeconds_ = 10;
    double requestSeconds_ = 60;
    unsigned maxRequests_ = 0;
};

}  // namespace

std::unique_ptr<Command> makeServeCommand() { return std::make_unique<ServeCommand>(); }

}  // namespace sonmark::cli
