// A small HTTP/1.1 server for the identification service: a thread pool of
// asynchronous connections, each request bounded in size and time, routed
// by a function of its header before any of its body is read.
//
// Bounds: a header must arrive whole within the header timeout (a client
// that trickles one byte a second is answered 408 and dropped); a body
// within the request timeout; a body larger than the limit is refused from
// its Content-Length (413) or as soon as it grows past it; at most
// maxConcurrent requests are served at once (429 beyond).
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace sonmark::serve {

struct HttpRequest {
    std::string method;                         // GET, POST, ...
    std::string path;                           // the target without its query, percent-decoded
    std::map<std::string, std::string> query;   // decoded names and values
    std::map<std::string, std::string> headers; // names in lower case
    std::optional<uint64_t> contentLength;
    std::string_view body;                      // read for buffered routes only; valid during the handler

    std::string header(const std::string& lowerName) const;
};

struct HttpResponse {
    int status = 200;
    std::string contentType = "application/json";
    std::string body;
    std::vector<std::pair<std::string, std::string>> headers;
};

// {"error": message} with the status.
HttpResponse errorResponse(int status, std::string_view message);

// A streamed exchange: the body arrives in pieces, and each call returns the
// text to send at once as a chunk of the response (empty: nothing yet).
class StreamHandler {
public:
    virtual ~StreamHandler() = default;
    virtual std::string contentType() const = 0;
    virtual std::string onData(std::string_view data) = 0;
    virtual std::string onEnd() = 0;  // the body ended; the last text
};

// What to do with a request once its header is read: answer at once (the
// body is not read), read the whole body and answer, or stream.
struct Route {
    using Buffered = std::function<HttpResponse(const HttpRequest&)>;
    using Streamed = std::function<std::unique_ptr<StreamHandler>(const HttpRequest&)>;

    std::optional<HttpResponse> answer;
    Buffered buffered;
    Streamed streamed;

    static Route respond(HttpResponse response) { return {std::move(response), {}, {}}; }
    static Route readBody(Buffered handler) { return {std::nullopt, std::move(handler), {}}; }
    static Route stream(Streamed handler) { return {std::nullopt, {}, std::move(handler)}; }
};

using Router = std::function<Route(const HttpRequest& header)>;

struct ServerOptions {
    std::string host = "127.0.0.1";
    uint16_t port = 8080;               // 0: any free port (see HttpServer::port)
    unsigned threads = 0;               // 0: one per core
    uint64_t maxBodyBytes = 64u << 20;
    std::chrono::milliseconds headerTimeout{10'000};   // also the idle time between requests and stream pieces
    std::chrono::milliseconds requestTimeout{60'000};  // reading a body, writing an answer
    unsigned maxConcurrent = 64;
};

class HttpServer {
public:
    // Binds at once; throws std::runtime_error naming the address when it cannot.
    // Each request gets one line on `log`: method, path, status, milliseconds.
    HttpServer(const ServerOptions& options, Router router, std::ostream& log);
    ~HttpServer();
    HttpServer(const HttpServer&) = delete;
    HttpServer& operator=(const HttpServer&) = delete;

    uint16_t port() const;

    // Serves until stop(), or SIGTERM / SIGINT when stopOnSignals is set.
    void run(bool stopOnSignals);

    // Graceful: stops accepting, lets requests in flight finish, closes idle
    // connections. Safe from any thread.
    void stop();

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

}  // namespace sonmark::serve
