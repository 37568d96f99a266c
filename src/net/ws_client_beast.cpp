// WebSocket client on Boost.Beast (native build): ws over TCP, wss over
// OpenSSL, optionally through an HTTP CONNECT proxy.
//
// Beast's websocket stream must not be used by two threads at once, yet the
// relay link reads on one thread while others write. Each connection
// therefore runs its stream on an io_context thread of its own with
// asynchronous operations (one read and one write may be outstanding
// together on the same strand), and read()/writeText() wait for their
// operation to complete. The dial runs the same way on the caller's thread,
// which polls the stop signal and the handshake deadline between turns.
#include "net/ws_client.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/core/detail/base64.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>

#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <thread>
#include <type_traits>

#include "net/proxy.hpp"

namespace quva::net {

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
namespace ssl = asio::ssl;
using asio::ip::tcp;
using boost::system::error_code;
using PlainStream = beast::tcp_stream;
using TlsStream = ssl::stream<beast::tcp_stream>;

template <class Next>
constexpr bool kIsTls = std::is_same_v<Next, TlsStream>;

std::string secondsText(std::chrono::milliseconds d) {
    if (d.count() % 1000 == 0) return std::to_string(d.count() / 1000) + "s";
    return std::to_string(d.count()) + "ms";
}

// Short, platform-neutral texts for the failures people actually meet; the
// library's own message otherwise.
std::string causeText(const error_code& ec) {
    if (ec == asio::error::connection_refused) return "connection refused";
    if (ec == asio::error::host_not_found || ec == asio::error::host_not_found_try_again ||
        ec == asio::error::no_data)
        return "no such host";
    if (ec == asio::error::connection_reset) return "connection reset by peer";
    if (ec == asio::error::timed_out) return "timed out";
    if (ec == asio::error::network_unreachable || ec == asio::error::host_unreachable)
        return "network unreachable";
    if (ec == asio::error::eof || ec == http::error::end_of_stream || ec == ssl::error::stream_truncated)
        return "connection closed by peer";
    return ec.message();
}

// The proxy's address and the Proxy-Authorization value for it, if any.
struct ProxyAddr {
    std::string host;
    std::string port;
    std::string authorization;
};

Result<ProxyAddr> proxyAddr(const std::string& text) {
    auto p = parseWsProxy(text);
    if (!p) return p.error();
    ProxyAddr out{p->host, std::to_string(p->port), ""};
    if (p->hasCredentials) {
        const std::string cred = p->user + ":" + p->password;
        std::string enc(beast::detail::base64::encoded_size(cred.size()), '\0');
        enc.resize(beast::detail::base64::encode(enc.data(), cred.data(), cred.size()));
        out.authorization = "Basic " + enc;
    }
    return out;
}

struct Plan {
    WsUrl url;
    std::optional<ProxyAddr> proxy;
    std::vector<Header> headers;
};

bool isIpLiteral(const std::string& host) {
    error_code ec;
    asio::ip::make_address(host, ec);
    return !ec;
}

// Everything up to an open WebSocket. Gives "" on success or the cause of
// the failure.
template <class Next>
asio::awaitable<std::string> handshake(websocket::stream<Next>& ws, tcp::resolver& resolver,
                                       const Plan& plan) {
    error_code ec;
    auto tok = asio::redirect_error(asio::use_awaitable, ec);
    auto& tcpStream = beast::get_lowest_layer(ws);

    const std::string& host = plan.proxy ? plan.proxy->host : plan.url.host;
    const std::string port = plan.proxy ? plan.proxy->port : std::to_string(plan.url.port);
    auto endpoints = co_await resolver.async_resolve(host, port, tok);
    if (ec) co_return (plan.proxy ? "proxy " : "") + causeText(ec);
    co_await tcpStream.async_connect(endpoints, tok);
    if (ec) co_return (plan.proxy ? "proxy " : "") + causeText(ec);
    tcpStream.socket().set_option(tcp::no_delay(true), ec);
    ec = {};

    if (plan.proxy) {
        const std::string authority = plan.url.hostLiteral + ":" + std::to_string(plan.url.port);
        http::request<http::empty_body> req{http::verb::connect, authority, 11};
        req.set(http::field::host, authority);
        if (!plan.proxy->authorization.empty())
            req.set(http::field::proxy_authorization, plan.proxy->authorization);
        co_await http::async_write(tcpStream, req, tok);
        if (ec) co_return "proxy CONNECT: " + causeText(ec);
        beast::flat_buffer buf;
        http::response_parser<http::empty_body> res;
        // A CONNECT reply has no body; the tunnel starts right after the header.
        res.skip(true);
        co_await http::async_read_header(tcpStream, buf, res, tok);
        if (ec) co_return "proxy CONNECT: " + causeText(ec);
        const auto& head = res.get();
        if (head.result_int() / 100 != 2)
            co_return "proxy CONNECT: " + std::to_string(head.result_int()) + " " +
                std::string(head.reason());
        if (buf.size() != 0) co_return std::string("proxy CONNECT: unexpected data after the reply");
    }

    if constexpr (kIsTls<Next>) {
        co_await ws.next_layer().async_handshake(ssl::stream_base::client, tok);
        if (ec) {
            const long verify = SSL_get_verify_result(ws.next_layer().native_handle());
            if (verify != X509_V_OK)
                co_return std::string("TLS certificate not accepted: ") +
                    X509_verify_cert_error_string(verify);
            co_return "TLS handshake: " + causeText(ec);
        }
    }

    const std::vector<Header> extra = plan.headers;
    ws.set_option(websocket::stream_base::decorator([extra](websocket::request_type& req) {
        for (const auto& h : extra) req.set(h.name, h.value);
    }));
    websocket::response_type reply;
    co_await ws.async_handshake(reply, plan.url.hostHeader, plan.url.target, tok);
    if (ec) {
        if (ec == websocket::error::upgrade_declined && reply.result_int() != 0)
            co_return "bad handshake: HTTP " + std::to_string(reply.result_int()) + " " +
                std::string(reply.reason());
        co_return "WebSocket handshake: " + causeText(ec);
    }
    co_return std::string();
}

template <class Next>
class BeastConnection final : public WsConnection {
public:
    BeastConnection(std::unique_ptr<asio::io_context> ioc, std::unique_ptr<ssl::context> tls,
                    std::unique_ptr<websocket::stream<Next>> ws, const WsDialOptions& opts)
        : ioc_(std::move(ioc)),
          tls_(std::move(tls)),
          ws_(std::move(ws)),
          writeTimer_(*ioc_),
          work_(ioc_->get_executor()),
          maxBytes_(opts.maxMessageBytes),
          writeTimeout_(opts.writeTimeout) {
        // The size limit is ours (see readPart): when Beast's own limit
        // strikes, it waits for the peer to finish a closing handshake
        // before the read returns, and a peer that never does would hold the
        // reader for ever. Zero means no limit inside Beast.
        ws_->read_message_max(0);
        thread_ = std::thread([this] {
            for (;;) {
                try {
                    ioc_->run();
                    return;
                } catch (...) {
                    // A handler must not take the connection's thread down:
                    // waiting callers would never wake.
                }
            }
        });
    }

    ~BeastConnection() override {
        // Nobody reads or writes any more (the owner is going away). Pending
        // handlers are dropped with the io_context after the stream.
        asio::post(*ioc_, [this] {
            closeOnIo();
            ioc_->stop();
        });
        thread_.join();
    }

    Result<std::string> read() override {
        std::lock_guard<std::mutex> one(readMu_);
        if (auto reason = brokenReason()) return makeError(*reason);
        beast::flat_buffer buf;
        Op op;
        asio::post(*ioc_, [this, &buf, &op] {
            if (closed_) return complete(op, asio::error::operation_aborted);
            readPart(buf, op);
        });
        wait(op);
        if (op.ec) return makeError(fail(readErrorText(op.ec)));
        return beast::buffers_to_string(buf.data());
    }

    Status writeText(std::string_view text) override {
        std::lock_guard<std::mutex> one(writeMu_);
        if (auto reason = brokenReason()) return makeError(*reason);
        Op op;
        asio::post(*ioc_, [this, text, &op] {
            if (closed_) return complete(op, asio::error::operation_aborted);
            const unsigned gen = ++writeGen_;
            writing_ = true;
            writeTimer_.expires_after(writeTimeout_);
            writeTimer_.async_wait([this, gen](error_code ec) {
                // A completion already queued when the write finished must
                // not close a healthy connection.
                if (ec || !writing_ || gen != writeGen_) return;
                writeTimedOut_ = true;
                // Recorded before the socket goes, so that the reader, woken
                // by the close, reports the real cause.
                fail("write timed out after " + secondsText(writeTimeout_));
                closeOnIo();
            });
            ws_->text(true);
            ws_->async_write(asio::buffer(text.data(), text.size()),
                             [this, &op](error_code ec, std::size_t) {
                                 writing_ = false;
                                 writeTimer_.cancel();
                                 op.timedOut = writeTimedOut_;
                                 complete(op, ec);
                             });
        });
        wait(op);
        if (op.timedOut)
            return makeError(fail("write timed out after " + secondsText(writeTimeout_)));
        if (op.ec) return makeError(fail(causeText(op.ec)));
        return {};
    }

    void close() override {
        fail("use of closed connection");
        asio::post(*ioc_, [this] { closeOnIo(); });
    }

private:
    struct Op {
        bool done = false;
        bool timedOut = false;
        error_code ec;
    };

    void complete(Op& op, error_code ec) {
        {
            std::lock_guard<std::mutex> lock(mu_);
            op.ec = ec;
            op.done = true;
        }
        cv_.notify_all();
    }

    void wait(Op& op) {
        std::unique_lock<std::mutex> lock(mu_);
        cv_.wait(lock, [&] { return op.done; });
    }

    std::optional<std::string> brokenReason() {
        std::lock_guard<std::mutex> lock(mu_);
        return broken_;
    }

    // Records why the connection is unusable (the first reason wins) and
    // gives the reason that stands.
    std::string fail(std::string reason) {
        std::lock_guard<std::mutex> lock(mu_);
        if (!broken_) broken_ = std::move(reason);
        return *broken_;
    }

    // Reads the current message piece by piece, never asking for more than
    // one byte beyond the limit, and drops the connection at once when the
    // message turns out too big. Runs on the io thread.
    void readPart(beast::flat_buffer& buf, Op& op) {
        const std::size_t left = maxBytes_ - std::min(buf.size(), maxBytes_);
        const std::size_t room = left < 64 * 1024 ? left + 1 : 64 * 1024;
        ws_->async_read_some(buf, room,
                             [this, &buf, &op](error_code ec, std::size_t) {
                                 if (ec) return complete(op, ec);
                                 if (buf.size() > maxBytes_) {
                                     closeOnIo();
                                     return complete(op, websocket::error::message_too_big);
                                 }
                                 if (ws_->is_message_done()) return complete(op, {});
                                 readPart(buf, op);
                             });
    }

    std::string readErrorText(const error_code& ec) {
        if (ec == websocket::error::closed) {
            const auto& r = ws_->reason();
            std::string text = "connection closed by peer (code " + std::to_string(r.code);
            if (!r.reason.empty()) text += ", " + std::string(r.reason.data(), r.reason.size());
            return text + ")";
        }
        if (ec == websocket::error::message_too_big)
            return "message larger than " + std::to_string(maxBytes_) + " bytes";
        return causeText(ec);
    }

    // Runs on the io thread only.
    void closeOnIo() {
        if (closed_) return;
        closed_ = true;
        writeTimer_.cancel();
        error_code ec;
        auto& sock = beast::get_lowest_layer(*ws_).socket();
        sock.shutdown(tcp::socket::shutdown_both, ec);
        sock.close(ec);
    }

    // Declared first so that it is destroyed last.
    std::unique_ptr<asio::io_context> ioc_;
    std::unique_ptr<ssl::context> tls_;
    std::unique_ptr<websocket::stream<Next>> ws_;
    asio::steady_timer writeTimer_;
    asio::executor_work_guard<asio::io_context::executor_type> work_;
    std::thread thread_;
    const std::size_t maxBytes_;
    const std::chrono::milliseconds writeTimeout_;

    std::mutex readMu_;   // one reader at a time
    std::mutex writeMu_;  // one writer at a time
    std::mutex mu_;       // guards Op results and broken_
    std::condition_variable cv_;
    std::optional<std::string> broken_;

    // io thread state
    bool closed_ = false;
    bool writing_ = false;
    bool writeTimedOut_ = false;
    unsigned writeGen_ = 0;
};

template <class Next>
Result<std::shared_ptr<WsConnection>> dialOn(const WsDialOptions& opts, const Plan& plan) {
    auto ioc = std::make_unique<asio::io_context>(1);
    std::unique_ptr<ssl::context> tls;
    std::unique_ptr<websocket::stream<Next>> ws;
    if constexpr (kIsTls<Next>) {
        tls = std::make_unique<ssl::context>(ssl::context::tls_client);
        error_code ec;
        // Honours SSL_CERT_FILE and SSL_CERT_DIR, like every OpenSSL program.
        tls->set_default_verify_paths(ec);
        if (ec) return makeError("TLS set-up: " + ec.message());
        tls->set_verify_mode(ssl::verify_peer, ec);
        ws = std::make_unique<websocket::stream<Next>>(*ioc, *tls);
        SSL* native = ws->next_layer().native_handle();
        X509_VERIFY_PARAM* param = SSL_get0_param(native);
        X509_VERIFY_PARAM_set_hostflags(param, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
        const std::string& host = plan.url.host;
        if (isIpLiteral(host)) {
            X509_VERIFY_PARAM_set1_ip_asc(param, host.c_str());
        } else {
            X509_VERIFY_PARAM_set1_host(param, host.c_str(), host.size());
            SSL_set_tlsext_host_name(native, host.c_str());
        }
    } else {
        ws = std::make_unique<websocket::stream<Next>>(*ioc);
    }

    std::string cause;
    {
        tcp::resolver resolver(*ioc);
        bool done = false;
        asio::co_spawn(*ioc, handshake<Next>(*ws, resolver, plan),
                       [&](std::exception_ptr e, std::string c) {
                           done = true;
                           cause = e ? std::string("internal error") : std::move(c);
                       });
        const auto deadline = std::chrono::steady_clock::now() + opts.handshakeTimeout;
        std::string abortCause;
        while (!done) {
            ioc->run_for(std::chrono::milliseconds(50));
            if (done) break;
            if (ioc->stopped()) {
                cause = "internal error";
                break;
            }
            if (!abortCause.empty()) continue;
            if (opts.stop && opts.stop()) {
                abortCause = "canceled";
            } else if (std::chrono::steady_clock::now() >= deadline) {
                abortCause = "timed out after " + secondsText(opts.handshakeTimeout);
            }
            if (!abortCause.empty()) {
                // Every pending step completes at once with an error. (A name
                // lookup in progress finishes first: getaddrinfo cannot be
                // interrupted.)
                resolver.cancel();
                error_code ec;
                beast::get_lowest_layer(*ws).socket().close(ec);
            }
        }
        if (!abortCause.empty()) cause = abortCause;
    }
    if (!cause.empty()) return makeError("dial \"" + opts.url + "\": " + cause);

    ioc->restart();
    std::shared_ptr<WsConnection> conn =
        std::make_shared<BeastConnection<Next>>(std::move(ioc), std::move(tls), std::move(ws), opts);
    return conn;
}

}  // namespace

Result<std::shared_ptr<WsConnection>> dialWebSocket(const WsDialOptions& opts) {
    try {
        auto url = parseWsUrl(opts.url);
        if (!url) return makeError("dial \"" + opts.url + "\": " + url.errorText());
        Plan plan{*url, std::nullopt, opts.headers};
        if (auto proxy = proxyFor(opts.url, ProxyEnv::fromEnvironment())) {
            auto p = proxyAddr(*proxy);
            if (!p) return makeError("dial \"" + opts.url + "\": " + p.errorText());
            plan.proxy = *p;
        }
        if (plan.url.secure) return dialOn<TlsStream>(opts, plan);
        return dialOn<PlainStream>(opts, plan);
    } catch (const std::exception& e) {
        return makeError("dial \"" + opts.url + "\": " + e.what());
    }
}

}  // namespace quva::net
