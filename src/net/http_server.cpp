// The loopback HTTP/1.1 server. Beast parses requests and serialises response
// headers; everything runs over blocking Asio sockets, one thread per
// connection. Reads that wait for a request header go through a small
// deadline-aware stream (poll before each read); body reads and reply writes
// have no time limit, since a reply may stream for a long time.
#include "net/http_server.hpp"

#include <algorithm>
#include <array>
#include <atomic>
#include <cstring>
#include <exception>
#include <optional>
#include <stdexcept>
#include <system_error>
#include <thread>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/buffers_range.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/buffer_body.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/serializer.hpp>

#include "build_config.hpp"
#include "common/log.hpp"
#include "common/strings.hpp"
#include "net/socket_io.hpp"
#include "platform/platform.hpp"

namespace quva::net {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using asio::ip::tcp;
using boost::system::error_code;
using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

namespace {

// Unread body left after a reply smaller than this is read and dropped so the
// connection can serve another request; anything larger closes it instead.
constexpr std::uint64_t kMaxPostHandlerDrain = 256 * 1024;
// How long a closing connection keeps reading (and dropping) what the client
// still sends, so that our reply is not lost to a reset.
constexpr milliseconds kLingerTime{2000};
constexpr std::size_t kBodyStep = 64 * 1024;
constexpr std::size_t kFirstBodyStep = 4 * 1024;
// Each connection has a thread of its own for as long as it stays open, so
// its stack is sized to what the deepest request needs, with a wide margin
// (the build sets it; 0 keeps the system's default, for sanitizer builds).
constexpr std::size_t kConnectionStackBytes = build::kConnectionStackKib * std::size_t{1024};
// What one read takes in while a kept-alive connection waits for its next
// request: a whole request head of usual size.
constexpr std::size_t kIdleReadBytes = 4 * 1024;

// True when the comma-separated header value holds `token` (any case).
bool hasToken(std::string_view value, std::string_view token) {
    while (!value.empty()) {
        auto comma = value.find(',');
        std::string_view item = trimAsciiSpace(value.substr(0, comma));
        if (equalFoldAscii(item, token)) return true;
        if (comma == std::string_view::npos) break;
        value.remove_prefix(comma + 1);
    }
    return false;
}

bool validEscapes(std::string_view s) {
    for (std::size_t i = 0; i < s.size(); ++i) {
        if (s[i] != '%') continue;
        if (i + 2 >= s.size() || hexDigitValue(s[i + 1]) < 0 || hexDigitValue(s[i + 2]) < 0) return false;
        i += 2;
    }
    return true;
}

// Header names are tokens; values lose any control characters that would
// break the framing.
bool validFieldName(std::string_view n) {
    if (n.empty()) return false;
    for (char c : n) {
        unsigned char u = static_cast<unsigned char>(c);
        if (u <= 32 || u >= 127 || std::strchr("\"(),/:;<=>?@[\\]{}", c)) return false;
    }
    return true;
}

std::string sanitizeValue(std::string v) {
    for (char& c : v)
        if (c == '\r' || c == '\n' || c == '\0') c = ' ';
    return v;
}

// ---- transport ----

// A blocking stream for Beast whose reads wait at most until `deadline`.
class DeadlineStream {
public:
    explicit DeadlineStream(tcp::socket& s) : sock_(s) {}

    std::optional<Clock::time_point> deadline;

    // Beast reads and writes through Asio's stream interface, whose names
    // are spelled Asio's way.
    // NOLINTBEGIN(readability-identifier-naming)
    using executor_type = tcp::socket::executor_type;
    executor_type get_executor() { return sock_.get_executor(); }

    template <class Buffers>
    std::size_t read_some(const Buffers& b, error_code& ec) {
        if (deadline) {
            auto left = std::chrono::ceil<milliseconds>(*deadline - Clock::now());
            if (left.count() <= 0) {
                ec = asio::error::timed_out;
                return 0;
            }
            switch (sock::waitReadable(native(), left)) {
                case sock::Wait::ready:
                    break;
                case sock::Wait::timeout:
                    ec = asio::error::timed_out;
                    return 0;
                case sock::Wait::failed:
                    ec = asio::error::connection_aborted;
                    return 0;
            }
        }
        return sock_.read_some(b, ec);
    }
    template <class Buffers>
    std::size_t read_some(const Buffers& b) {
        error_code ec;
        std::size_t n = read_some(b, ec);
        if (ec) throw boost::system::system_error(ec);
        return n;
    }
    template <class Buffers>
    std::size_t write_some(const Buffers& b, error_code& ec) {
        return sock_.write_some(b, ec);
    }
    template <class Buffers>
    std::size_t write_some(const Buffers& b) {
        return sock_.write_some(b);
    }
    // NOLINTEND(readability-identifier-naming)

    sock::Native native() { return static_cast<sock::Native>(sock_.native_handle()); }

private:
    tcp::socket& sock_;
};

struct Shared {
    Router router;
    ServerLimits limits;
    std::function<bool(Request&, ResponseWriter&)> before;
    ConnectionCheck check;
    std::shared_ptr<asio::io_context> ioc;  // outlives every socket made on it
};

// Counts a connection for its lifetime. When the last one ends the process
// is idle, and it gives back what its connection threads freed.
class LiveConnection {
public:
    explicit LiveConnection(std::atomic<int>& live) : live_(live) { live_.fetch_add(1); }
    ~LiveConnection() {
        if (live_.fetch_sub(1) == 1) platform::releaseFreeMemory();
    }
    LiveConnection(const LiveConnection&) = delete;
    LiveConnection& operator=(const LiveConnection&) = delete;

private:
    std::atomic<int>& live_;
};

using Parser = http::request_parser<http::buffer_body>;

class Connection;

class RequestImpl final : public Request {
public:
    RequestImpl(Connection& c, Parser& p) : conn_(c), parser_(p) {}

    // Checks what Beast leaves to us; false means 400.
    bool init();

    const std::string& method() const override { return method_; }
    const std::string& path() const override { return path_; }
    const std::string& target() const override { return target_; }
    std::string header(std::string_view name) const override {
        auto it = parser_.get().find(beast::string_view(name.data(), name.size()));
        if (it == parser_.get().end()) return {};
        return std::string(it->value());
    }
    bool hasHeader(std::string_view name) const override {
        return parser_.get().find(beast::string_view(name.data(), name.size())) !=
               parser_.get().end();
    }
    Result<std::string> readBody(std::size_t limit, bool& truncated) override;

    bool isHead() const { return method_ == "HEAD"; }
    bool http11() const { return parser_.get().version() >= 11; }
    bool keepAlive() const { return parser_.get().keep_alive(); }
    bool expectsContinue() const { return http11() && hasToken(header("Expect"), "100-continue"); }

    // Makes sure the rest of the body is out of the way before a reply goes
    // out: drops a small remainder, gives false when the connection cannot
    // be reused (too much left, or unknowable).
    bool settleBody();

    bool continueSent = false;
    bool writerStarted = false;  // the response head has been decided

private:
    // Reads body bytes into [data, data+size); gives how many arrived.
    Result<std::size_t> readInto(char* data, std::size_t size,
                                 std::optional<Clock::time_point> deadline);

    Connection& conn_;
    Parser& parser_;
    std::string method_, path_, target_;
    std::string pending_;  // body bytes read ahead to learn whether more exist
    bool bodyFailed_ = false;
};

class ResponseImpl final : public ResponseWriter {
public:
    ResponseImpl(Connection& c, RequestImpl& r) : conn_(c), req_(r) {}

    void setHeader(std::string name, std::string value) override {
        if (head_ || !validFieldName(name)) return;
        value = sanitizeValue(std::move(value));
        for (auto& f : fields_) {
            if (equalFoldAscii(f.name, name)) {
                f.value = std::move(value);
                return;
            }
        }
        fields_.push_back({std::move(name), std::move(value)});
    }
    void writeHead(int status) override { start(status, std::nullopt); }
    void writeHead(int status, std::uint64_t contentLength) override {
        start(status, contentLength);
    }
    bool write(std::string_view data) override;
    bool flush() override;
    bool clientGone() override;
    bool headWritten() const override { return head_; }
    void abort() override {
        if (head_ && !pendingHead_.empty()) send({}, {}, {});
        failed_ = true;
        closeAfter = true;
    }

    // Ends the reply after the handler; false when the connection must close.
    bool finish();

    bool closeAfter = false;

private:
    enum class Framing { none, length, chunked, untilClose };

    void start(int status, std::optional<std::uint64_t> length);
    bool send(std::string_view prefix, std::string_view data, std::string_view suffix);
    const std::string* field(std::string_view name) const {
        for (auto& f : fields_)
            if (equalFoldAscii(f.name, name)) return &f.value;
        return nullptr;
    }

    Connection& conn_;
    RequestImpl& req_;
    std::vector<Header> fields_;
    bool head_ = false;
    // clientGone() may be asked from another thread (an HTTP client's
    // progress callback) while this thread writes.
    std::atomic<bool> failed_{false};
    Framing framing_ = Framing::none;
    std::uint64_t remaining_ = 0;  // for Framing::length
    std::string pendingHead_;      // goes out with the first body bytes or at the end
};

class Connection {
public:
    Connection(const Shared& sh, tcp::socket s) : sh_(sh), sock_(std::move(s)), stream_(sock_) {}

    void run();

    bool writeRaw(std::string_view a, std::string_view b = {}, std::string_view c = {},
                  std::string_view d = {}) {
        std::array<asio::const_buffer, 4> bufs{
            asio::buffer(a.data(), a.size()), asio::buffer(b.data(), b.size()),
            asio::buffer(c.data(), c.size()), asio::buffer(d.data(), d.size())};
        error_code ec;
        asio::write(sock_, bufs, ec);
        return !ec;
    }

private:
    // A request and its reply work directly on their connection's socket,
    // stream and buffer.
    friend class RequestImpl;
    friend class ResponseImpl;

    void replyError(int status, std::string_view text);
    void lingeringClose();
    bool admitted();

    const Shared& sh_;
    tcp::socket sock_;
    DeadlineStream stream_;
    beast::flat_buffer buf_;
};

// ---- request ----

bool RequestImpl::init() {
    const auto& m = parser_.get();
    method_ = std::string(m.method_string());
    target_ = std::string(m.target());
    if (m.count(http::field::host) > 1) return false;  // ambiguous about who it is for
    // Only plain chunking is understood; any other coding leaves the body's
    // end unknown, and guessing it would let a request hide another.
    if (m.count(http::field::transfer_encoding) > 1) return false;
    if (auto te = m.find(http::field::transfer_encoding);
        te != m.end() && !equalFoldAscii(te->value(), "chunked"))
        return false;
    std::string_view t = target_;
    std::string_view pathPart;
    if (!t.empty() && t.front() == '/') {
        pathPart = t.substr(0, t.find('?'));
    } else {
        // absolute-form ("http://host/path"), which clients must be allowed to send
        auto scheme = t.find("://");
        if (scheme == std::string_view::npos) return false;  // "*" and other forms
        std::string_view s = t.substr(0, scheme);
        if (!equalFoldAscii(s, "http") && !equalFoldAscii(s, "https")) return false;
        std::string_view rest = t.substr(scheme + 3);
        auto slash = rest.find_first_of("/?");
        rest = slash == std::string_view::npos ? std::string_view{} : rest.substr(slash);
        pathPart = rest.substr(0, rest.find('?'));
    }
    if (!validEscapes(pathPart)) return false;
    path_ = std::string(pathPart);
    return true;
}

Result<std::size_t> RequestImpl::readInto(char* data, std::size_t size,
                                          std::optional<Clock::time_point> deadline) {
    if (bodyFailed_) return makeError("request body: earlier read failed");
    if (parser_.is_done() || size == 0) return std::size_t{0};
    auto& body = parser_.get().body();
    body.data = data;
    body.size = size;
    conn_.stream_.deadline = deadline;
    error_code ec;
    http::read(conn_.stream_, conn_.buf_, parser_, ec);
    conn_.stream_.deadline.reset();
    std::size_t got = size - body.size;
    body.data = nullptr;
    body.size = 0;
    if (ec == http::error::need_buffer) ec = {};
    if (ec) {
        bodyFailed_ = true;
        return makeError("request body: " + ec.message());
    }
    return got;
}

Result<std::string> RequestImpl::readBody(std::size_t limit, bool& truncated) {
    truncated = false;
    if (expectsContinue() && !continueSent && !writerStarted && !parser_.is_done()) {
        // The client holds the body back until told to go on.
        continueSent = true;
        if (!conn_.writeRaw("HTTP/1.1 100 Continue\r\n\r\n")) {
            bodyFailed_ = true;
            return makeError("request body: connection lost");
        }
    }
    std::string out;
    std::size_t take = std::min(limit, pending_.size());
    out.assign(pending_, 0, take);
    pending_.erase(0, take);
    while (out.size() < limit && !parser_.is_done()) {
        // The string is sized to the body, not to the read step: it may be
        // held for as long as the reply streams. A body of known length is
        // read in one piece; a chunked one grows by doubling.
        std::size_t want = std::min({limit - out.size(), kBodyStep, std::max(kFirstBodyStep, out.size())});
        if (auto left = parser_.content_length_remaining(); left && !parser_.chunked())
            want = static_cast<std::size_t>(std::min<std::uint64_t>(limit - out.size(), *left));
        if (want == 0) want = 1;
        std::size_t old = out.size();
        out.resize(old + want);
        auto got = readInto(out.data() + old, want, std::nullopt);
        if (!got) return got.error();
        out.resize(old + *got);
    }
    if (pending_.empty() && !parser_.is_done()) {
        // Full up to the limit: one more byte says whether the body went on.
        char c;
        auto got = readInto(&c, 1, std::nullopt);
        if (!got) return got.error();
        if (*got == 1) pending_.assign(1, c);
    }
    truncated = !pending_.empty();
    out.shrink_to_fit();
    return out;
}

bool RequestImpl::settleBody() {
    pending_.clear();
    if (parser_.is_done()) return true;
    if (bodyFailed_) return false;
    // The client may never send a body it was not asked for.
    if (expectsContinue() && !continueSent) return false;
    if (!parser_.chunked()) {
        auto left = parser_.content_length_remaining();
        if (left && *left > kMaxPostHandlerDrain) return false;
    }
    auto deadline = Clock::now() + conn_.sh_.limits.headerTimeout;
    std::array<char, 16 * 1024> scratch;
    std::uint64_t dropped = 0;
    while (!parser_.is_done()) {
        auto got = readInto(scratch.data(), scratch.size(), deadline);
        if (!got) return false;
        dropped += *got;
        if (dropped > kMaxPostHandlerDrain) return false;
    }
    return true;
}

// ---- response ----

void ResponseImpl::start(int status, std::optional<std::uint64_t> length) {
    if (head_) return;
    head_ = true;
    req_.writerStarted = true;
    if (status < 100 || status > 999) status = 500;

    if (!length) {
        // A length the handler set itself still frames the body.
        if (const std::string* cl = field("Content-Length")) {
            std::uint64_t n = 0;
            bool ok = !cl->empty() && cl->size() <= 19;
            for (char c : *cl) {
                if (c < '0' || c > '9')
                    ok = false;
                else
                    n = n * 10 + static_cast<std::uint64_t>(c - '0');
            }
            if (ok) length = n;
        }
    }

    const bool bodyAllowed = status >= 200 && status != 204 && status != 304;
    if (!bodyAllowed) {
        framing_ = Framing::none;
    } else if (length) {
        framing_ = Framing::length;
        remaining_ = *length;
    } else if (req_.isHead()) {
        framing_ = Framing::none;
    } else if (req_.http11()) {
        framing_ = Framing::chunked;
    } else {
        framing_ = Framing::untilClose;
        closeAfter = true;
    }

    if (!req_.keepAlive()) closeAfter = true;
    if (const std::string* c = field("Connection"); c && hasToken(*c, "close")) closeAfter = true;
    if (!closeAfter && !req_.settleBody()) closeAfter = true;

    http::response<http::empty_body> res;
    res.version(11);
    res.result(static_cast<unsigned>(status));
    if (http::int_to_status(static_cast<unsigned>(status)) == http::status::unknown)
        res.reason("status code " + std::to_string(status));
    for (auto& f : fields_) {
        if (equalFoldAscii(f.name, "Content-Length") || equalFoldAscii(f.name, "Transfer-Encoding") ||
            equalFoldAscii(f.name, "Connection"))
            continue;
        res.insert(f.name, f.value);
    }
    if (framing_ == Framing::length || (length && req_.isHead() && bodyAllowed))
        res.set(http::field::content_length, std::to_string(*length));
    if (framing_ == Framing::chunked) res.set(http::field::transfer_encoding, "chunked");
    if (closeAfter) {
        res.set(http::field::connection, "close");
    } else if (!req_.http11()) {
        res.set(http::field::connection, "keep-alive");
    }

    http::response_serializer<http::empty_body> sr{res};
    sr.split(true);
    error_code ec;
    while (!ec && !sr.is_header_done()) {
        sr.next(ec, [&](error_code&, const auto& buffers) {
            std::size_t n = 0;
            for (auto b : beast::buffers_range_ref(buffers)) {
                pendingHead_.append(static_cast<const char*>(b.data()), b.size());
                n += b.size();
            }
            sr.consume(n);
        });
    }
    if (ec) {
        failed_ = true;
        closeAfter = true;
    }
}

bool ResponseImpl::send(std::string_view prefix, std::string_view data, std::string_view suffix) {
    if (failed_) return false;
    if (!conn_.writeRaw(pendingHead_, prefix, data, suffix)) {
        failed_ = true;
        closeAfter = true;
        return false;
    }
    pendingHead_.clear();
    return true;
}

bool ResponseImpl::write(std::string_view data) {
    if (!head_) start(200, std::nullopt);
    if (failed_) return false;
    const bool suppress = req_.isHead() || framing_ == Framing::none;
    switch (framing_) {
        case Framing::length: {
            bool over = data.size() > remaining_;
            if (over) {
                // More than announced would corrupt the next reply on the
                // connection: cut it and close.
                data = data.substr(0, static_cast<std::size_t>(remaining_));
                closeAfter = true;
            }
            remaining_ -= data.size();
            if (!suppress && !data.empty() && !send({}, data, {})) return false;
            return !over;
        }
        case Framing::chunked: {
            if (data.empty() || suppress) return true;  // an empty chunk would end the body
            char size[24];
            int n = std::snprintf(size, sizeof size, "%zx\r\n", data.size());
            return send(std::string_view(size, static_cast<std::size_t>(n)), data, "\r\n");
        }
        case Framing::untilClose:
            if (suppress || data.empty()) return true;
            return send({}, data, {});
        case Framing::none:
            return true;
    }
    return true;
}

bool ResponseImpl::flush() {
    if (!head_) start(200, std::nullopt);
    if (failed_) return false;
    if (pendingHead_.empty()) return true;
    return send({}, {}, {});
}

bool ResponseImpl::clientGone() {
    if (failed_) return true;
    return sock::peerClosed(conn_.stream_.native());
}

bool ResponseImpl::finish() {
    if (!head_) start(200, 0);
    if (failed_) return false;
    bool ok;
    if (framing_ == Framing::chunked && !req_.isHead()) {
        ok = send("0\r\n\r\n", {}, {});
    } else {
        ok = pendingHead_.empty() || send({}, {}, {});
    }
    // A body shorter than announced leaves the client waiting for the rest;
    // only closing tells it the reply ended.
    if (framing_ == Framing::length && remaining_ > 0 && !req_.isHead()) closeAfter = true;
    return ok && !closeAfter;
}

// ---- connection ----

void Connection::replyError(int status, std::string_view text) {
    std::string body = std::to_string(status) + " " + std::string(text);
    std::string head = "HTTP/1.1 " + body +
                       "\r\nContent-Type: text/plain; charset=utf-8\r\nConnection: close\r\n"
                       "Content-Length: " +
                       std::to_string(body.size()) + "\r\n\r\n";
    writeRaw(head, body);
}

void Connection::lingeringClose() {
    error_code ec;
    sock_.shutdown(tcp::socket::shutdown_send, ec);
    if (!ec) {
        // Read and drop what the client is still sending until it closes, so
        // that closing with unread input does not reset the connection and
        // destroy the reply before the client has read it.
        auto deadline = Clock::now() + kLingerTime;
        std::array<char, 16 * 1024> scratch;
        for (;;) {
            auto left = std::chrono::ceil<milliseconds>(deadline - Clock::now());
            if (left.count() <= 0) break;
            if (sock::waitReadable(stream_.native(), left) != sock::Wait::ready) break;
            sock_.read_some(asio::buffer(scratch), ec);
            if (ec) break;
        }
    }
    sock_.close(ec);
}

bool temporaryAcceptError(const error_code& ec) {
    // Everything else (running out of descriptors or memory, a connection
    // that died in the queue, ...) passes; only a broken listener is final.
    return !(ec == asio::error::bad_descriptor || ec == asio::error::not_socket ||
             ec == asio::error::invalid_argument || ec == asio::error::operation_aborted ||
             ec == asio::error::fault);
}

platform::TcpEndpoint toEndpoint(const tcp::endpoint& e) {
    platform::TcpEndpoint out;
    out.port = e.port();
    if (e.address().is_v6()) {
        out.v6 = true;
        auto b = e.address().to_v6().to_bytes();
        std::copy(b.begin(), b.end(), out.address.begin());
    } else {
        auto b = e.address().to_v4().to_bytes();
        std::copy(b.begin(), b.end(), out.address.begin());
    }
    return out;
}

bool Connection::admitted() {
    if (!sh_.check.admit) return true;
    error_code ec1, ec2;
    auto local = sock_.local_endpoint(ec1);
    auto peer = sock_.remote_endpoint(ec2);
    // A connection whose ends cannot be read is already gone.
    if (ec1 || ec2) return false;
    return sh_.check.admit(toEndpoint(local), toEndpoint(peer));
}

void Connection::run() {
    error_code ec;
    sock_.set_option(tcp::no_delay(true), ec);  // streamed pieces go out at once
    const ServerLimits& lim = sh_.limits;
    const bool refused = !admitted();
    // The idle limit is the kernel's: a read between requests blocks at most
    // that long.
    sock::setReceiveTimeout(stream_.native(), lim.idleTimeout);
    bool first = true;
    for (;;) {
        if (!first && buf_.size() == 0) {
            // Between requests the client gets the idle limit for the first
            // byte, then the header limit for the rest. The buffer is given
            // back while the connection waits: an idle connection holds no
            // heap memory, and the next request gets a buffer of its size.
            buf_.shrink_to_fit();
            std::array<char, kIdleReadBytes> head;
            sock::Received got = sock::receive(stream_.native(), head.data(), head.size());
            if (got.kind != sock::Received::data) break;
            buf_.commit(asio::buffer_copy(buf_.prepare(got.bytes), asio::buffer(head.data(), got.bytes)));
        }
        first = false;

        Parser parser;
        parser.header_limit(
            static_cast<std::uint32_t>(std::min<std::size_t>(lim.maxHeaderBytes, UINT32_MAX)));
        parser.body_limit(boost::none);  // bodies are read lazily, within the handler's limit
        stream_.deadline = Clock::now() + lim.headerTimeout;
        try {
            http::read_header(stream_, buf_, parser, ec);
        } catch (const std::length_error&) {
            // Beast's field store takes at most 64 KiB per field; a larger
            // one is refused like an oversized header.
            ec = http::error::header_limit;
        }
        stream_.deadline.reset();
        if (ec) {
            if (ec == http::error::header_limit) {
                replyError(431, "Request Header Fields Too Large");
                lingeringClose();
            } else if (ec.category() ==
                           http::make_error_code(http::error::end_of_stream).category() &&
                       ec != http::error::end_of_stream && ec != http::error::partial_message) {
                replyError(400, "Bad Request");
                lingeringClose();
            }
            // Otherwise the client went away or timed out: nothing to say.
            return;
        }

        RequestImpl req(*this, parser);
        if (!req.init()) {
            replyError(400, "Bad Request");
            lingeringClose();
            return;
        }
        ResponseImpl w(*this, req);
        if (refused) {
            // One answer, then the connection ends: nothing it sends is
            // routed, and no later request is read from it.
            if (sh_.check.refuse) {
                w.setHeader("Connection", "close");
                sh_.check.refuse(req, w);
                w.finish();
            } else {
                replyError(403, "Forbidden");
            }
            lingeringClose();
            return;
        }
        try {
            if (!sh_.before || sh_.before(req, w)) sh_.router.serve(req, w);
        } catch (const std::exception& e) {
            logLine(std::string("http: handler for ") + req.method() + " " + req.path() +
                    " failed: " + e.what());
            lingeringClose();
            return;
        } catch (...) {
            logLine("http: handler for " + req.method() + " " + req.path() + " failed");
            lingeringClose();
            return;
        }
        if (!w.finish()) {
            lingeringClose();
            return;
        }
        // finish() kept the connection: the body was consumed to its end.
    }
    sock_.close(ec);
}

}  // namespace

// ---- listener and accept loop ----

struct Listener::Impl {
    std::shared_ptr<asio::io_context> ioc = std::make_shared<asio::io_context>(1);
    tcp::acceptor acceptor{*ioc};
    std::uint16_t port = 0;
    std::string where;  // "host:port", for error texts
};

Listener::Listener() : impl_(std::make_unique<Impl>()) {}
Listener::~Listener() = default;
Listener::Listener(Listener&&) noexcept = default;
Listener& Listener::operator=(Listener&&) noexcept = default;
std::uint16_t Listener::port() const {
    return impl_ ? impl_->port : 0;
}

Result<Listener> listenTcp(const std::string& host, std::uint16_t port) {
    const std::string hostPart = host.find(':') != std::string::npos ? "[" + host + "]" : host;
    const std::string where = "listen tcp " + hostPart + ":" + std::to_string(port);
    error_code ec;
    auto addr = asio::ip::make_address(equalFoldAscii(host, "localhost") ? "127.0.0.1" : host, ec);
    if (ec) return makeError(where + ": not an IP address");
    try {
        Listener l;
        auto& a = l.impl_->acceptor;
        tcp::endpoint ep(addr, port);
        a.open(ep.protocol(), ec);
        if (ec) return makeError(where + ": socket: " + ec.message());
        sock::prepareListener(static_cast<sock::Native>(a.native_handle()));
        a.bind(ep, ec);
        if (ec) return makeError(where + ": bind: " + ec.message());
        a.listen(asio::socket_base::max_listen_connections, ec);
        if (ec) return makeError(where + ": listen: " + ec.message());
        auto local = a.local_endpoint(ec);
        if (ec) return makeError(where + ": " + ec.message());
        l.impl_->port = local.port();
        l.impl_->where = hostPart + ":" + std::to_string(local.port());
        return l;
    } catch (const std::exception& e) {
        return makeError(where + ": " + e.what());
    }
}

Status serve(Listener& l, const Router& router, const ServerLimits& limits,
             std::function<bool(Request&, ResponseWriter&)> before, ConnectionCheck check) {
    Listener::Impl* impl = l.impl_.get();
    if (!impl || !impl->acceptor.is_open()) return makeError("serve: the listener is not open");
    // Connection threads are detached: they get their own copy of the routes.
    auto shared = std::make_shared<const Shared>(
        Shared{router, limits, std::move(before), std::move(check), impl->ioc});
    auto live = std::make_shared<std::atomic<int>>(0);
    milliseconds backoff{0};
    for (;;) {
        tcp::socket s(*impl->ioc);
        error_code ec;
        impl->acceptor.accept(s, ec);
        if (!ec) {
            sock::prepareConnection(static_cast<sock::Native>(s.native_handle()));
            try {
                auto owned = std::make_shared<tcp::socket>(std::move(s));
                Status started = platform::startDetachedThread(
                    [shared, live, owned] {
                        LiveConnection counted(*live);
                        try {
                            Connection c(*shared, std::move(*owned));
                            c.run();
                        } catch (const std::exception& e) {
                            logLine(std::string("http: connection failed: ") + e.what());
                        } catch (...) {
                            logLine("http: connection failed");
                        }
                    },
                    kConnectionStackBytes);
                if (started) {
                    backoff = milliseconds{0};
                    continue;
                }
                // No thread for it: that connection is dropped; ease off below.
                ec = asio::error::no_memory;
            } catch (const std::exception&) {
                ec = asio::error::no_memory;
            }
        }
        if (!temporaryAcceptError(ec)) {
            return makeError("accept tcp " + impl->where + ": " + ec.message());
        }
        backoff =
            backoff.count() == 0 ? milliseconds{5} : std::min(backoff * 2, milliseconds{1000});
        logLine("http: Accept error: " + ec.message() + "; retrying in " +
                std::to_string(backoff.count()) + "ms");
        std::this_thread::sleep_for(backoff);
    }
}

}  // namespace quva::net
