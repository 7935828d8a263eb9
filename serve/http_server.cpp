/*
 * Accepts TCP connections and serves HTTP requests on them with Boost.Asio and Beast, one event
 * loop per thread. A new connection goes to the loop with the fewest, where its session reads the
 * header and asks the router how to go on: answer at once, collect the body and run a handler on
 * the work pool, or pass the body piece by piece to a stream handler. Pending operations hold the
 * session by shared pointer, and a locked set of sessions lets a stop reach them. The constructor
 * opens the port; run() then blocks until a stop has let every loop finish.
 */
#include "http_server.h"

#include "work_pool.h"

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cstdio>
#include <limits>
#include <mutex>
#include <set>
#include <stdexcept>
#include <thread>

#include <nlohmann/json.hpp>

namespace sonmark::serve {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;
using Clock = std::chrono::steady_clock;

// A header that grows past 16 KiB makes the parser fail with header_limit, which onHeader answers
// with 431.
constexpr size_t kHeaderLimit = 16 * 1024;
constexpr size_t kStreamPiece = 64 * 1024;
// A connection keeps its body buffer for the next request up to this size;
// a larger one is given back after its request.
constexpr size_t kKeptBodyBytes = 4u << 20;

// Only a '%' followed by two hex digits is decoded; others stay as they are, so "100%" comes out
// unchanged. With plusIsSpace, "a%20b+c" becomes "a b c".
std::string percentDecode(std::string_view s, bool plusIsSpace) {
    std::string out;
    out.reserve(s.size());
    for (size_t i = 0; i < s.size(); ++i) {
        const char c = s[i];
        if (c == '%' && i + 2 < s.size() && std::isxdigit(static_cast<unsigned char>(s[i + 1])) &&
            std::isxdigit(static_cast<unsigned char>(s[i + 2]))) {
            // Both digits were checked above, so stoi cannot throw here.
            out.push_back(static_cast<char>(std::stoi(std::string(s.substr(i + 1, 2)), nullptr, 16)));
            i += 2;
        } else {
            out.push_back(plusIsSpace && c == '+' ? ' ' : c);
        }
    }
    return out;
}

// The target is split before it is decoded, so an escaped "%3F", "%26" or "%3D" ends up inside a
// name or value and does not act as a separator. A plus means a space in the query but stays a
// plus in the path.
void parseTarget(std::string_view target, HttpRequest& request) {
    const size_t q = target.find('?');
    request.path = percentDecode(target.substr(0, q), false);
    if (q == std::string_view::npos) return;
    std::string_view rest = target.substr(q + 1);
    // Empty pairs are skipped, a name without '=' gets an empty value, and a repeated name keeps
    // the last one: "a=1&&b&a=2" gives a = "2" and b = "". Only the first '=' splits, so "k=x=y"
    // gives "x=y".
    while (!rest.empty()) {
        const size_t amp = rest.find('&');
        const std::string_view pair = rest.substr(0, amp);
        const size_t eq = pair.find('=');
        if (!pair.empty())
            request.query[percentDecode(pair.substr(0, eq), true)] =
                eq == std::string_view::npos ? "" : percentDecode(pair.substr(eq + 1), true);
        if (amp == std::string_view::npos) break;
        rest = rest.substr(amp + 1);
    }
}

}  // namespace

// Names are stored in lower case by onHeader, so the argument must be lower case too. A missing
// header and an empty one both give an empty string.
std::string HttpRequest::header(const std::string& lowerName) const {
    const auto it = headers.find(lowerName);
    return it == headers.end() ? std::string() : it->second;
}

// The message may be exception text with bytes that are not UTF-8. By default dump() throws on
// those; replacing them keeps this function usable inside catch blocks.
HttpResponse errorResponse(int status, std::string_view message) {
    return {status, "application/json",
            nlohmann::json{{"error", std::string(message)}}.dump(-1, ' ', false,
                                                                 nlohmann::json::error_handler_t::replace),
            {}};
}

struct HttpServer::Impl {
    class Session;

    ServerOptions options;
    Router router;
    std::ostream& log;
    std::mutex logMutex;
    // One event loop per thread: a connection stays on its thread, so its
    // steps never wait for a lock or wake another thread.
    std::vector<std::unique_ptr<asio::io_context>> loops;
    // A loop's run() returns when it has nothing to do. These guards keep loops without
    // connections running until beginStop() resets them.
    std::vector<asio::executor_work_guard<asio::io_context::executor_type>> keepRunning;
    std::unique_ptr<std::atomic<unsigned>[]> connections;  // per loop
    tcp::acceptor acceptor;
    asio::signal_set signals;
    // Requests admitted by onHeader and not yet finished, over all loops; finishRequest() takes
    // them off again.
    std::atomic<unsigned> inFlight{0};
    std::atomic<bool> stopping{false};
    // Requests with a body to answer are handled here, one per thread; the
    // loops only read and write.
    WorkPool work;
    // Sessions are added on loop 0 but remove themselves on their own loops, so the set needs a
    // lock.
    std::mutex sessionsMutex;
    std::set<std::shared_ptr<Session>> sessions;

    // Members are initialised in the order of their declaration: loops must stay ahead of
    // connections, acceptor, signals and work, which use its size or its first element.
    // hardware_concurrency() may return 0, hence the minimum of one loop. The trailing () starts
    // the counters at zero.
    Impl(const ServerOptions& o, Router r, std::ostream& l)
        : options(o),
          router(std::move(r)),
          log(l),
          loops(makeLoops(o.threads ? o.threads : std::max(1u, std::thread::hardware_concurrency()))),
          connections(new std::atomic<unsigned>[loops.size()]()),
          acceptor(*loops[0]),
          signals(*loops[0]),
          work(static_cast<unsigned>(loops.size())) {
        for (auto& loop : loops) keepRunning.push_back(asio::make_work_guard(*loop));
    }

    static std::vector<std::unique_ptr<asio::io_context>> makeLoops(unsigned count) {
        std::vector<std::unique_ptr<asio::io_context>> loops;
        // The hint of 1 tells Asio that a single thread runs this loop; run() has to keep to that.
        for (unsigned i = 0; i < count; ++i) loops.push_back(std::make_unique<asio::io_context>(1));
        return loops;
    }

    // The loop with the fewest connections takes the next one.
    size_t quietestLoop() const {
        // Ties go to the lowest index: counts of 3, 1, 1 choose loop 1. Other threads may change
        // the counts meanwhile, which affects only the balance.
        size_t best = 0;
        for (size_t i = 1; i < loops.size(); ++i)
            if (connections[i].load() < connections[best].load()) best = i;
        return best;
    }

    void logLine(const std::string& method, const std::string& path, int status, Clock::time_point start) {
        // The time runs from the arrival of the complete header, so waiting for a client to send
        // one is not included. The text is formatted before the lock is taken to keep the lock
        // short.
        const double ms = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
        char text[64];
        std::snprintf(text, sizeof text, " %d %.1f ms", status, ms);
        std::lock_guard lock(logMutex);
        // The path only: query strings and bodies may carry what a log must not keep.
        log << method << ' ' << path << text << '\n' << std::flush;
    }

    void accept();
    void beginStop();
};

// One connection: requests one after the other (keep-alive), each read and
// answered under a deadline.
class HttpServer::Impl::Session : public std::enable_shared_from_this<Session> {
public:
    // The timer takes its executor from socket_, which is declared before it and so already holds
    // the moved socket. Both then complete on the same loop.
    Session(Impl& server, tcp::socket socket, size_t loop)
        : server_(server), socket_(std::move(socket)), timer_(socket_.get_executor()), loop_(loop) {
        ++server_.connections[loop_];
    }
    ~Session() { --server_.connections[loop_]; }

    void start() { readHeader(); }

    // Called on stop: a connection waiting for its next request is closed;
    // one in the middle of a request finishes it first.
    void stopIfIdle() {
        // beginStop() runs on loop 0 while idle_ belongs to this session's loop, so the check is
        // posted there. Posting also matters for the lock: beginStop() holds sessionsMutex during
        // this call, and close() takes the same mutex.
        asio::post(socket_.get_executor(), [self = shared_from_this()] {
            if (self->idle_) self->close();
        });
    }

private:
    // Starts the deadline for the next operation. Setting a new expiry cancels an earlier wait,
    // whose handler then returns on its error code.
    void arm(std::chrono::milliseconds timeout) {
        timedOut_ = false;
        timer_.expires_after(timeout);
        timer_.async_wait([self = shared_from_this()](beast::error_code ec) {
            if (ec) return;  // cancelled: the operation finished in time
            // The flag is set before the cancel, so that the handler of the cancelled operation
            // can tell a missed deadline from other aborts. The socket stays open, which is what
            // lets a 408 still be sent.
            self->timedOut_ = true;
            beast::error_code ignored;
            self->socket_.cancel(ignored);
        });
    }

    void disarm() { timer_.cancel(); }

    void readHeader() {
        // Between two requests is where a kept connection notices a stop.
        if (server_.stopping) return close();
        idle_ = true;
        // A parser serves one message, so each request gets a new one. buffer_ is kept, as it may
        // already hold the start of the next request.
        headerParser_.emplace();
        headerParser_->header_limit(kHeaderLimit);
        // The route decides; a declared length over the limit gets 413. (No
        // limit is set as the largest one: an empty limit compares below
        // every length here.)
        headerParser_->body_limit(std::numeric_limits<std::uint64_t>::max());
        arm(server_.options.headerTimeout);
        http::async_read_header(socket_, buffer_, *headerParser_,
                                [self = shared_from_this()](beast::error_code ec, size_t) { self->onHeader(ec); });
    }

    void onHeader(beast::error_code ec) {
        disarm();
        idle_ = false;
        start_ = Clock::now();
        if (ec) {
            // A deadline that passes after part of a header gets a 408. With nothing received, the
            // connection was merely unused and is closed below without an answer or a log line.
            if (timedOut_ && headerParser_->got_some()) return answerAndClose("-", "-", errorResponse(408, "the request header did not arrive in time"));
            if (ec == http::error::header_limit) return answerAndClose("-", "-", errorResponse(431, "the request header is too large"));
            if (ec == http::error::end_of_stream || ec == asio::error::operation_aborted ||
                ec == asio::error::connection_reset || ec == asio::error::eof)
                return close();
            return answerAndClose("-", "-", errorResponse(400, "malformed request: " + ec.message()));
        }
        // h refers into headerParser_, so it must not be used once that parser has been moved into
        // the body or stream parser.
        const auto& h = headerParser_->get();
        request_ = HttpRequest{};
        request_.method = std::string(h.method_string());
        parseTarget(std::string_view(h.target().data(), h.target().size()), request_);
        for (const auto& field : h) {
            std::string name(field.name_string());
            // tolower() is undefined for negative values, hence the unsigned char. If a field is
            // repeated, the last value is kept.
            std::transform(name.begin(), name.end(), name.begin(), [](unsigned char c) { return std::tolower(c); });
            request_.headers[name] = std::string(field.value());
        }
        if (const auto length = headerParser_->content_length()) request_.contentLength = *length;
        keepAlive_ = h.keep_alive();

        // Adding first and then looking at the old value keeps two loops from both taking the last
        // place. With a limit of 2, old values 0 and 1 get in; an old value of 2 is taken back and
        // refused.
        if (server_.inFlight.fetch_add(1) >= server_.options.maxConcurrent) {
            server_.inFlight.fetch_sub(1);
            return answerAndClose(request_.method, request_.path, errorResponse(429, "too many requests at once; try again shortly"));
        }
        // From here on finishRequest() must give the place back. The refusal above leaves this
        // false, so its place is not subtracted twice.
        counted_ = true;
        if (request_.contentLength && *request_.contentLength > server_.options.maxBodyBytes)
            return answerAndClose(request_.method, request_.path,
                                  errorResponse(413, "the body is larger than the limit of " +
                                                         std::to_string(server_.options.maxBodyBytes) + " bytes"));
        Route route;
        try {
            // The router runs on the loop's own thread: a slow one delays the other connections
            // there, and several loops may call it at the same time.
            route = server_.router(request_);
        } catch (const std::exception& e) {
            return answerAndClose(request_.method, request_.path, errorResponse(500, e.what()));
        }
        if (route.answer) {
            // The body is not read: the connection cannot be reused unless there is none.
            const bool noBody = !request_.contentLength.value_or(0) && !h.chunked();
            return noBody ? answer(std::move(*route.answer)) : answerAndClose(request_.method, request_.path, std::move(*route.answer));
        }
        if (route.streamed) return startStream(route.streamed);
        // Kept in the session because the body arrives later, after this function has returned.
        buffered_ = std::move(route.buffered);
        if (!h.chunked()) return readDeclaredBody(request_.contentLength.value_or(0));
        // The header is already parsed; moving the parser carries that state over to one that
        // stores a body. The size of a chunked body is not known beforehand, so the limit is
        // enforced while reading.
        bodyParser_.emplace(std::move(*headerParser_));
        bodyParser_->body_limit(server_.options.maxBodyBytes);
        // Room for large reads: a body then arrives in a few reads of up
        // to 64 KB rather than many small ones.
        if (buffer_.capacity() - buffer_.size() < kStreamPiece) buffer_.reserve(buffer_.size() + kStreamPiece);
        arm(server_.options.requestTimeout);
        http::async_read(socket_, buffer_, *bodyParser_,
                         [self = shared_from_this()](beast::error_code ec, size_t) { self->onBody(ec); });
    }

    // A body of declared length goes straight from the socket into one
    // buffer of that size, kept for the connection's next requests: no copy
    // through the parser, no growth. (Chunked bodies go through the parser.)
    void readDeclaredBody(uint64_t length) {
        const auto size = static_cast<size_t>(length);
        // The buffer only grows here, so it may be longer than this body: after 1000 bytes, a body
        // of 10 uses the first 10, and bodyLength_ records that.
        if (body_.size() < size) {
            body_ = std::vector<char>();  // given back before the larger one is taken
            body_.resize(size);
        }
        // Only this body's bytes are taken. With 300 bytes buffered and a length of 100, 200 stay
        // for the next request.
        const size_t early = std::min(size, buffer_.size());  // arrived with the header
        asio::buffer_copy(asio::buffer(body_.data(), early), buffer_.data());
        buffer_.consume(early);
        bodyLength_ = size;
        // Nothing is left to read, as with a length of 0. No deadline was started, which is why
        // disarm() is called in the read handler and not in onDeclaredBody().
        if (early == size) return onDeclaredBody({});
        arm(server_.options.requestTimeout);
        asio::async_read(socket_, asio::buffer(body_.data() + early, size - early),
                         [self = shared_from_this()](beast::error_code ec, size_t) {
                             self->disarm();
                             self->onDeclaredBody(ec);
                         });
    }

    void onDeclaredBody(beast::error_code ec) {
        if (ec) {
            if (timedOut_) return answerAndClose(request_.method, request_.path, errorResponse(408, "the request body did not arrive in time"));
            return close();  // the client went away part-way: nobody to answer
        }
        // A view, not a copy: body_ must not change until the handler has returned.
        request_.body = std::string_view(body_.data(), bodyLength_);
        respondBuffered();
    }

    void onBody(beast::error_code ec) {
        disarm();
        if (ec) {
            if (timedOut_) return answerAndClose(request_.method, request_.path, errorResponse(408, "the request body did not arrive in time"));
            if (ec == http::error::body_limit)
                return answerAndClose(request_.method, request_.path,
                                      errorResponse(413, "the body is larger than the limit of " +
                                                             std::to_string(server_.options.maxBodyBytes) + " bytes"));
            if (ec == asio::error::operation_aborted) return close();
            return answerAndClose(request_.method, request_.path, errorResponse(400, "malformed request body: " + ec.message()));
        }
        // The text is moved out of the parser before the parser is dropped, and request_.body then
        // points into chunkedBody_.
        chunkedBody_ = std::move(bodyParser_->get().body());
        bodyParser_.reset();
        request_.body = chunkedBody_;
        respondBuffered();
    }

    // The handler runs on the work pool, so that this connection's loop keeps
    // reading the bodies of its other connections meanwhile; the answer is
    // written from the loop. Nothing else touches the session until then.
    void respondBuffered() {
        // While the handler runs, the loop may have no pending operation for this session. After a
        // stop its own guard is gone too, so without keepLoop run() could return before the answer
        // is posted.
        server_.work.submit([self = shared_from_this(), keepLoop = asio::make_work_guard(socket_.get_executor())] {
            HttpResponse response;
            try {
                response = self->buffered_(self->request_);
            } catch (const std::exception& e) {
                // The body has been read completely, so even after this error the connection can
                // be kept.
                response = errorResponse(500, e.what());
            }
            asio::post(keepLoop.get_executor(), [self, response = std::move(response)]() mutable {
                // The view is cleared before the memory it points to is released.
                self->request_.body = {};
                self->chunkedBody_ = std::string();
                if (self->body_.size() > kKeptBodyBytes) self->body_ = std::vector<char>();
                self->answer(std::move(response));
            });
        });
    }

    // --- Buffered answers -------------------------------------------------

    void answer(HttpResponse response) { send(std::move(response), keepAlive_ && !server_.stopping); }

    // Used where the rest of the input cannot be relied on to start a new request, such as after a
    // refused body that was not read. "-" stands in the log where no method or path is known.
    void answerAndClose(const std::string& method, const std::string& path, HttpResponse response) {
        request_.method = method;
        request_.path = path;
        send(std::move(response), false);
    }

    void send(HttpResponse response, bool keepAlive) {
        status_ = response.status;
        // async_write() keeps only a reference to the message, so the completion handler shares
        // its ownership until the write is over.
        auto message = std::make_shared<http::response<http::string_body>>(
            static_cast<http::status>(response.status), 11);
        message->set(http::field::server, "sonmark");
        message->set(http::field::content_type, response.contentType);
        // Set after the defaults, so a header of the same name from the handler replaces them.
        for (const auto& [name, value] : response.headers) message->set(name, value);
        message->body() = std::move(response.body);
        message->keep_alive(keepAlive);
        // Works out Content-Length from the body, so the body has to be in place first.
        message->prepare_payload();
        arm(server_.options.requestTimeout);
        http::async_write(socket_, *message,
                          [self = shared_from_this(), message, keepAlive](beast::error_code ec, size_t) {
                              self->disarm();
                              self->finishRequest();
                              if (ec || !keepAlive) return self->close();
                              self->readHeader();
                          });
    }

    void finishRequest() {
        // Each request ends here once its answer was written or failed, which frees its place
        // before the next header is read.
        if (counted_) server_.inFlight.fetch_sub(1);
        counted_ = false;
        server_.logLine(request_.method, request_.path, status_, start_);
    }

    // --- Streams ----------------------------------------------------------

    void startStream(const Route::Streamed& factory) {
        try {
            stream_ = factory(request_);
        } catch (const std::exception& e) {
            // Nothing has been sent yet, so a refusal by the factory can still be an ordinary 400.
            return answerAndClose(request_.method, request_.path, errorResponse(400, e.what()));
        }
        streamParser_.emplace(std::move(*headerParser_));
        streamParser_->body_limit(std::numeric_limits<std::uint64_t>::max());  // a live stream has no length
        streamResponse_.emplace(http::status::ok, 11);
        streamResponse_->set(http::field::server, "sonmark");
        streamResponse_->set(http::field::content_type, stream_->contentType());
        streamResponse_->set(http::field::cache_control, "no-store");
        streamResponse_->chunked(true);
        streamResponse_->keep_alive(false);
        // The serializer refers to streamResponse_, which must stay unchanged in the session while
        // the header is written.
        streamSerializer_.emplace(*streamResponse_);
        status_ = 200;
        arm(server_.options.requestTimeout);
        // Status 200 goes out before any of the body is read. Later failures cannot change it and
        // are sent as an error event in the stream.
        http::async_write_header(socket_, *streamSerializer_, [self = shared_from_this()](beast::error_code ec, size_t) {
            self->disarm();
            if (ec) return self->endStream();
            self->readPiece();
        });
    }

    void readPiece() {
        if (streamParser_->is_done()) return finishStream();
        piece_.resize(kStreamPiece);
        auto& body = streamParser_->get().body();
        // The parser writes straight into piece_ and moves these two values on as it does, so they
        // are set again before each read.
        body.data = piece_.data();
        body.size = piece_.size();
        // The deadline starts afresh for each piece and does not limit the length of the whole
        // stream.
        arm(server_.options.headerTimeout);
        http::async_read(socket_, buffer_, *streamParser_, [self = shared_from_this()](beast::error_code ec, size_t) {
            self->disarm();
            // need_buffer only says that piece_ is full and more body follows.
            if (ec == http::error::need_buffer) ec = {};
            if (ec) return self->endStream();
            // size now holds the room left over: 60000 left of 65536 means 5536 bytes arrived.
            const size_t got = self->piece_.size() - self->streamParser_->get().body().size;
            std::string out;
            try {
                out = self->stream_->onData(std::string_view(self->piece_.data(), got));
            } catch (const std::exception& e) {
                out = "event: error\ndata: " + errorResponse(400, e.what()).body + "\n\n";
                return self->writePiece(std::move(out), true);
            }
            self->writePiece(std::move(out), false);
        });
    }

    void finishStream() {
        std::string out;
        try {
            // The handler may have closing text once the input is complete; it goes out as the
            // last piece.
            out = stream_->onEnd();
        } catch (const std::exception& e) {
            out = "event: error\ndata: " + errorResponse(500, e.what()).body + "\n\n";
        }
        writePiece(std::move(out), true);
    }

    void writePiece(std::string text, bool last) {
        // The step after a piece: read on, or end the response with the final chunk. The result of
        // that last write does not matter, since endStream() closes either way.
        const auto next = [self = shared_from_this(), last](beast::error_code ec, size_t) {
            self->disarm();
            if (ec) return self->endStream();
            if (!last) return self->readPiece();
            self->arm(self->server_.options.requestTimeout);
            asio::async_write(self->socket_, http::make_chunk_last(),
                              [self](beast::error_code, size_t) { self->endStream(); });
        };
        // A chunk of length zero would mark the end of the response, so empty text is not sent.
        if (text.empty()) return next({}, 0);
        // make_chunk() only refers to the bytes, so they have to live in the session until the
        // write completes.
        outgoing_ = std::move(text);
        arm(server_.options.requestTimeout);
        asio::async_write(socket_, http::make_chunk(asio::buffer(outgoing_)), next);
    }

    void endStream() {
        disarm();
        stream_.reset();
        finishRequest();
        close();
    }

    void close() {
        disarm();
        beast::error_code ignored;
        socket_.shutdown(tcp::socket::shutdown_both, ignored);
        socket_.close(ignored);
        std::lock_guard lock(server_.sessionsMutex);
        // Drops the set's reference. The session itself goes when the last pending handler lets go
        // of it, and only then does its loop's connection count fall.
        server_.sessions.erase(shared_from_this());
    }

    Impl& server_;
    tcp::socket socket_;
    asio::steady_timer timer_;
    size_t loop_;
    // Holds bytes received but not yet parsed, from one read to the next and across requests.
    beast::flat_buffer buffer_;
    bool timedOut_ = false;
    bool idle_ = false;
    bool keepAlive_ = false;
    bool counted_ = false;
    int status_ = 0;
    Clock::time_point start_;
    HttpRequest request_;
    std::optional<http::request_parser<http::empty_body>> headerParser_;
    std::optional<http::request_parser<http::string_body>> bodyParser_;
    std::vector<char> body_;  // of a declared length; its first bodyLength_ bytes are this request's
    size_t bodyLength_ = 0;
    std::string chunkedBody_;
    std::function<HttpResponse(const HttpRequest&)> buffered_;
    std::unique_ptr<StreamHandler> stream_;
    std::optional<http::request_parser<http::buffer_body>> streamParser_;
    std::optional<http::response<http::empty_body>> streamResponse_;
    std::optional<http::response_serializer<http::empty_body>> streamSerializer_;
    std::string piece_;
    std::string outgoing_;
};

void HttpServer::Impl::accept() {
    // The loop is chosen before the connection arrives, because the new socket is created on that
    // loop.
    const size_t loop = quietestLoop();
    acceptor.async_accept(*loops[loop], [this, loop](beast::error_code ec, tcp::socket socket) {
        if (ec) {
            if (!acceptor.is_open()) return;
            return accept();  // a failed accept (e.g. out of descriptors) does not stop the server
        }
        // This handler and beginStop() both run on loop 0, so no session can be added after
        // beginStop() has gone through the set.
        if (stopping) return;
        auto session = std::make_shared<Session>(*this, std::move(socket), loop);
        {
            std::lock_guard lock(sessionsMutex);
            sessions.insert(session);
        }
        // The session's steps belong on its own loop, and this handler runs on loop 0.
        asio::post(*loops[loop], [session] { session->start(); });
        accept();
    });
}

void HttpServer::Impl::beginStop() {
    // A second signal or stop() changes nothing. The flag is set before the sessions are told, so
    // each either sees it in readHeader() or is already idle when its posted check runs.
    if (stopping.exchange(true)) return;
    beast::error_code ignored;
    acceptor.close(ignored);
    // A signal wait still pending would keep loop 0 from ending.
    signals.cancel(ignored);
    {
        std::lock_guard lock(sessionsMutex);
        for (const auto& s : sessions) s->stopIfIdle();
    }
    // Each loop ends once its connections have finished.
    for (auto& guard : keepRunning) guard.reset();
}

HttpServer::HttpServer(const ServerOptions& options, Router router, std::ostream& log)
    : impl_(std::make_unique<Impl>(options, std::move(router), log)) {
    beast::error_code ec;
    // Only literal addresses are accepted; a host name such as "localhost" throws.
    const auto address = asio::ip::make_address(options.host, ec);
    if (ec) throw std::runtime_error("not an IP address: " + options.host);
    const tcp::endpoint endpoint(address, options.port);
    auto& acceptor = impl_->acceptor;
    acceptor.open(endpoint.protocol(), ec);
    // Lets a restarted server bind its port while old connections still linger in TIME_WAIT. After
    // the first failing step the rest are skipped, and ec names that failure.
    if (!ec) acceptor.set_option(asio::socket_base::reuse_address(true), ec);
    if (!ec) acceptor.bind(endpoint, ec);
    if (!ec) acceptor.listen(asio::socket_base::max_listen_connections, ec);
    if (ec)
        throw std::runtime_error("cannot listen on " + options.host + ":" + std::to_string(options.port) + ": " +
                                 ec.message());
}

HttpServer::~HttpServer() = default;

// With port 0 in the options the system picks a free one, and this returns the real number. It
// needs the acceptor open, so call it before a stop.
uint16_t HttpServer::port() const { return impl_->acceptor.local_endpoint().port(); }

void HttpServer::run(bool stopOnSignals) {
    if (stopOnSignals) {
        impl_->signals.add(SIGTERM);
        impl_->signals.add(SIGINT);
        impl_->signals.async_wait([this](beast::error_code ec, int) {
            if (!ec) impl_->beginStop();
        });
    }
    // The first accept is queued before any loop runs. Loop 0 then uses the calling thread, and
    // the others get one thread each.
    impl_->accept();
    std::vector<std::thread> threads;
    for (size_t i = 1; i < impl_->loops.size(); ++i) threads.emplace_back([this, i] { impl_->loops[i]->run(); });
    impl_->loops[0]->run();
    for (auto& t : threads) t.join();
}

void HttpServer::stop() {
    // Posted because the acceptor and signals belong to loop 0. The call returns at once; the end
    // of run() shows that the stop is complete.
    asio::post(*impl_->loops[0], [this] { impl_->beginStop(); });
}

}  // namespace sonmark::serve
