// WebSocket client on WinHTTP (Windows build).
//
// WinHTTP's synchronous calls cannot be interrupted reliably (under Wine,
// closing a handle does not end a blocked call), so every wait that must
// respect a time limit or a stop signal runs on a helper thread while the
// caller waits with the limit: the dial, and each write. A helper that is
// still blocked when its caller gives up keeps the handles alive through a
// shared owner and finishes on its own.
#include "net/ws_client.hpp"

#include <windows.h>
#include <winhttp.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <thread>
#include <utility>

#include "common/utf8.hpp"
#include "net/proxy.hpp"

namespace quva::net {

namespace {

using Clock = std::chrono::steady_clock;

std::string durationText(std::chrono::milliseconds d) {
    if (d.count() % 1000 == 0) return std::to_string(d.count() / 1000) + "s";
    return std::to_string(d.count()) + "ms";
}

// FormatMessage has no texts for WinHTTP's codes under Wine, so the common
// ones are named here, in the words the native build uses.
std::string errorText(DWORD code) {
    switch (code) {
        case ERROR_WINHTTP_CANNOT_CONNECT: return "connection refused";
        case ERROR_WINHTTP_TIMEOUT:
        case WSAETIMEDOUT: return "timed out";
        case ERROR_WINHTTP_NAME_NOT_RESOLVED: return "no such host";
        case ERROR_WINHTTP_INVALID_SERVER_RESPONSE: return "invalid reply";
        case ERROR_WINHTTP_CONNECTION_ERROR: return "connection reset by peer";
        case ERROR_WINHTTP_OPERATION_CANCELLED: return "operation canceled";
        case ERROR_WINHTTP_INVALID_URL:
        case ERROR_WINHTTP_UNRECOGNIZED_SCHEME: return "invalid URL";
        case ERROR_WINHTTP_SECURE_FAILURE:
        case ERROR_WINHTTP_SECURE_INVALID_CA:
        case ERROR_WINHTTP_SECURE_CERT_CN_INVALID:
        case ERROR_WINHTTP_SECURE_CERT_DATE_INVALID:
        case ERROR_WINHTTP_SECURE_CERT_REVOKED:
        case ERROR_WINHTTP_SECURE_INVALID_CERT:
        case ERROR_WINHTTP_SECURE_CERT_WRONG_USAGE: return "TLS certificate not accepted";
        case ERROR_WINHTTP_SECURE_CHANNEL_ERROR: return "TLS handshake failed";
        case ERROR_WINHTTP_INTERNAL_ERROR: return "internal error";
        case ERROR_NOT_ENOUGH_MEMORY: return "out of memory";
        case ERROR_INVALID_OPERATION: return "connection closed";
        default: return "WinHTTP error " + std::to_string(code);
    }
}

// Owns an HINTERNET.
class Handle {
public:
    Handle() = default;
    explicit Handle(HINTERNET h) : h_(h) {}
    Handle(Handle&& o) noexcept : h_(std::exchange(o.h_, nullptr)) {}
    Handle& operator=(Handle&& o) noexcept {
        if (this != &o) {
            reset();
            h_ = std::exchange(o.h_, nullptr);
        }
        return *this;
    }
    Handle(const Handle&) = delete;
    Handle& operator=(const Handle&) = delete;
    ~Handle() { reset(); }
    HINTERNET get() const { return h_; }
    explicit operator bool() const { return h_ != nullptr; }
    void reset() {
        if (h_) ::WinHttpCloseHandle(h_);
        h_ = nullptr;
    }

private:
    HINTERNET h_ = nullptr;
};

// The handles of one connection and the state its threads share.
struct Link {
    Handle session;
    Handle connect;
    Handle socket;  // the WebSocket handle
    std::size_t maxBytes = 0;
    std::chrono::milliseconds writeTimeout{0};

    std::mutex mu;
    std::condition_variable cv;
    std::optional<std::string> broken;  // why the connection is unusable
    bool aborting = false;

    // One write at a time is handed to the sender thread.
    struct Write {
        std::string text;
        bool done = false;
        DWORD error = 0;
    };
    std::shared_ptr<Write> pending;
    bool quit = false;

    std::string fail(std::string reason) {
        std::lock_guard<std::mutex> lock(mu);
        if (!broken) broken = std::move(reason);
        return *broken;
    }
    std::optional<std::string> brokenReason() {
        std::lock_guard<std::mutex> lock(mu);
        return broken;
    }
};

// Ends the connection for every thread that uses it. The close exchange
// runs on a thread of its own: it may block on a peer that does not answer,
// and the caller must not wait for that.
void abortLink(const std::shared_ptr<Link>& link) {
    {
        std::lock_guard<std::mutex> lock(link->mu);
        if (link->aborting) return;
        link->aborting = true;
    }
    std::thread([link] {
        ::WinHttpWebSocketShutdown(link->socket.get(), WINHTTP_WEB_SOCKET_SUCCESS_CLOSE_STATUS, nullptr, 0);
        ::WinHttpWebSocketClose(link->socket.get(), WINHTTP_WEB_SOCKET_SUCCESS_CLOSE_STATUS, nullptr, 0);
    }).detach();
}

void senderLoop(std::shared_ptr<Link> link) {
    for (;;) {
        std::shared_ptr<Link::Write> w;
        {
            std::unique_lock<std::mutex> lock(link->mu);
            link->cv.wait(lock, [&] { return link->quit || (link->pending && !link->pending->done); });
            if (link->quit) return;
            w = link->pending;
        }
        const DWORD err = ::WinHttpWebSocketSend(link->socket.get(), WINHTTP_WEB_SOCKET_UTF8_MESSAGE_BUFFER_TYPE,
                                                 w->text.empty() ? nullptr : w->text.data(),
                                                 static_cast<DWORD>(w->text.size()));
        {
            std::lock_guard<std::mutex> lock(link->mu);
            w->error = err;
            w->done = true;
        }
        link->cv.notify_all();
    }
}

class WinHttpConnection final : public WsConnection {
public:
    explicit WinHttpConnection(std::shared_ptr<Link> link) : link_(std::move(link)) {
        sender_ = std::thread(senderLoop, link_);
    }

    ~WinHttpConnection() override {
        link_->fail("use of closed connection");
        abortLink(link_);
        {
            std::lock_guard<std::mutex> lock(link_->mu);
            link_->quit = true;
        }
        link_->cv.notify_all();
        // A send stuck in WinHTTP must not hold up the owner; the thread
        // keeps the handles alive until it returns.
        sender_.detach();
    }

    Result<std::string> read() override {
        std::lock_guard<std::mutex> one(readMu_);
        if (auto reason = link_->brokenReason()) return makeError(*reason);
        std::string msg;
        for (;;) {
            // Never more than one byte beyond the limit is taken in.
            const std::size_t left = link_->maxBytes - std::min(msg.size(), link_->maxBytes);
            const std::size_t room = left < 64 * 1024 ? left + 1 : 64 * 1024;
            const std::size_t used = msg.size();
            msg.resize(used + room);
            DWORD got = 0;
            WINHTTP_WEB_SOCKET_BUFFER_TYPE type{};
            const DWORD err = ::WinHttpWebSocketReceive(link_->socket.get(), msg.data() + used,
                                                        static_cast<DWORD>(room), &got, &type);
            if (err != NO_ERROR) {
                abortLink(link_);
                return makeError(link_->fail(errorText(err)));
            }
            msg.resize(used + got);
            if (type == WINHTTP_WEB_SOCKET_CLOSE_BUFFER_TYPE) {
                USHORT status = 0;
                DWORD reasonLen = 0;
                char reason[128] = {};
                std::string text = "connection closed by peer";
                if (::WinHttpWebSocketQueryCloseStatus(link_->socket.get(), &status, reason, sizeof reason,
                                                       &reasonLen) == NO_ERROR) {
                    text += " (code " + std::to_string(status);
                    if (reasonLen > 0) text += ", " + std::string(reason, std::min<DWORD>(reasonLen, sizeof reason));
                    text += ")";
                }
                abortLink(link_);
                return makeError(link_->fail(text));
            }
            if (msg.size() > link_->maxBytes) {
                abortLink(link_);
                return makeError(link_->fail("message larger than " + std::to_string(link_->maxBytes) + " bytes"));
            }
            if (type == WINHTTP_WEB_SOCKET_UTF8_MESSAGE_BUFFER_TYPE ||
                type == WINHTTP_WEB_SOCKET_BINARY_MESSAGE_BUFFER_TYPE)
                return msg;
            // A fragment: the message goes on.
        }
    }

    Status writeText(std::string_view text) override {
        std::lock_guard<std::mutex> one(writeMu_);
        if (auto reason = link_->brokenReason()) return makeError(*reason);
        auto w = std::make_shared<Link::Write>();
        w->text.assign(text);
        std::unique_lock<std::mutex> lock(link_->mu);
        link_->pending = w;
        link_->cv.notify_all();
        const bool finished =
            link_->cv.wait_for(lock, link_->writeTimeout, [&] { return w->done || link_->broken.has_value(); });
        if (finished && w->done) {
            lock.unlock();
            if (w->error == NO_ERROR) return {};
            abortLink(link_);
            return makeError(link_->fail(errorText(w->error)));
        }
        lock.unlock();
        std::string reason = finished ? link_->fail("use of closed connection")
                                      : link_->fail("write timed out after " + durationText(link_->writeTimeout));
        abortLink(link_);
        return makeError(reason);
    }

    void close() override {
        link_->fail("use of closed connection");
        link_->cv.notify_all();
        abortLink(link_);
    }

private:
    std::shared_ptr<Link> link_;
    std::thread sender_;
    std::mutex readMu_;
    std::mutex writeMu_;
};

std::wstring wide(std::string_view s) { return utf8::toWide(s); }

bool setTimeouts(HINTERNET h, Clock::time_point deadline) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    const int ms = static_cast<int>(std::clamp<long long>(left, 1, 0x7fffffff));
    DWORD dw = static_cast<DWORD>(ms);
    ::WinHttpSetOption(h, WINHTTP_OPTION_RECEIVE_RESPONSE_TIMEOUT, &dw, sizeof dw);
    return ::WinHttpSetTimeouts(h, ms, ms, ms, ms) != FALSE;
}

// The whole opening handshake, blocking. Runs on a helper thread.
Result<std::shared_ptr<Link>> handshake(const WsDialOptions& opts, const WsUrl& url,
                                        const std::optional<WsProxy>& proxy, Clock::time_point deadline) {
    auto fail = [](std::string what) -> Result<std::shared_ptr<Link>> { return makeError(std::move(what)); };
    auto lastError = [] { return errorText(::GetLastError()); };

    auto link = std::make_shared<Link>();
    link->maxBytes = opts.maxMessageBytes;
    link->writeTimeout = opts.writeTimeout;

    std::wstring proxyName;
    if (proxy) proxyName = wide(proxy->hostLiteral + ":" + std::to_string(proxy->port));
    link->session = Handle(::WinHttpOpen(L"quva-connect",
                                         proxy ? WINHTTP_ACCESS_TYPE_NAMED_PROXY : WINHTTP_ACCESS_TYPE_NO_PROXY,
                                         proxy ? proxyName.c_str() : WINHTTP_NO_PROXY_NAME,
                                         WINHTTP_NO_PROXY_BYPASS, 0));
    if (!link->session) return fail(lastError());
    setTimeouts(link->session.get(), deadline);

    link->connect = Handle(::WinHttpConnect(link->session.get(), wide(url.hostLiteral).c_str(), url.port, 0));
    if (!link->connect) return fail(lastError());

    Handle request(::WinHttpOpenRequest(link->connect.get(), L"GET", wide(url.target).c_str(), nullptr,
                                        WINHTTP_NO_REFERER, WINHTTP_DEFAULT_ACCEPT_TYPES,
                                        url.secure ? WINHTTP_FLAG_SECURE : 0));
    if (!request) return fail(lastError());
    if (proxy && proxy->hasCredentials) {
        std::wstring user = wide(proxy->user), pass = wide(proxy->password);
        ::WinHttpSetOption(request.get(), WINHTTP_OPTION_PROXY_USERNAME, user.data(), static_cast<DWORD>(user.size()));
        ::WinHttpSetOption(request.get(), WINHTTP_OPTION_PROXY_PASSWORD, pass.data(), static_cast<DWORD>(pass.size()));
    }
    if (!::WinHttpSetOption(request.get(), WINHTTP_OPTION_UPGRADE_TO_WEB_SOCKET, nullptr, 0))
        return fail(lastError());

    std::wstring headers;
    for (const auto& h : opts.headers) headers += wide(h.name + ": " + h.value + "\r\n");
    setTimeouts(request.get(), deadline);
    if (!::WinHttpSendRequest(request.get(), headers.empty() ? WINHTTP_NO_ADDITIONAL_HEADERS : headers.c_str(),
                              headers.empty() ? 0 : static_cast<DWORD>(-1L), WINHTTP_NO_REQUEST_DATA, 0, 0, 0))
        return fail(lastError());
    setTimeouts(request.get(), deadline);
    if (!::WinHttpReceiveResponse(request.get(), nullptr)) return fail(lastError());

    DWORD status = 0, size = sizeof status;
    if (!::WinHttpQueryHeaders(request.get(), WINHTTP_QUERY_STATUS_CODE | WINHTTP_QUERY_FLAG_NUMBER,
                               WINHTTP_HEADER_NAME_BY_INDEX, &status, &size, WINHTTP_NO_HEADER_INDEX))
        return fail(lastError());
    // A refused upgrade must not be taken for a connection.
    if (status != 101) {
        std::string text = "bad handshake: HTTP " + std::to_string(status);
        wchar_t reason[128] = {};
        DWORD len = sizeof reason;
        if (::WinHttpQueryHeaders(request.get(), WINHTTP_QUERY_STATUS_TEXT, WINHTTP_HEADER_NAME_BY_INDEX, reason,
                                  &len, WINHTTP_NO_HEADER_INDEX) &&
            len > 0)
            text += " " + utf8::fromWide(std::wstring_view(reason, len / sizeof(wchar_t)));
        return fail(text);
    }
    // An open connection may stay quiet for as long as the relay likes.
    ::WinHttpSetTimeouts(request.get(), 0, 0, 0, 0);
    link->socket = Handle(::WinHttpWebSocketCompleteUpgrade(request.get(), 0));
    if (!link->socket) return fail(lastError());
    return link;
}

}  // namespace

Result<std::shared_ptr<WsConnection>> dialWebSocket(const WsDialOptions& opts) {
    auto failed = [&](const std::string& cause) -> Result<std::shared_ptr<WsConnection>> {
        return makeError("dial \"" + opts.url + "\": " + cause);
    };
    auto url = parseWsUrl(opts.url);
    if (!url) return failed(url.errorText());
    std::optional<WsProxy> proxy;
    if (auto p = proxyFor(opts.url, ProxyEnv::fromEnvironment())) {
        auto parsed = parseWsProxy(*p);
        if (!parsed) return failed(parsed.errorText());
        proxy = *parsed;
    }

    // The handshake runs on a helper so that the stop signal and the time
    // limit are kept even while WinHTTP blocks; an abandoned helper finishes
    // and drops what it made.
    struct Job {
        std::mutex mu;
        std::condition_variable cv;
        bool done = false;
        std::optional<Result<std::shared_ptr<Link>>> result;
    };
    auto job = std::make_shared<Job>();
    const auto deadline = Clock::now() + opts.handshakeTimeout;
    // The helper may outlive this call, so it gets its own copy of what it
    // needs (and not the caller's stop signal).
    WsDialOptions mine{opts.url, opts.headers, opts.handshakeTimeout, opts.maxMessageBytes, opts.writeTimeout, {}};
    std::thread([job, mine = std::move(mine), u = *url, proxy, deadline] {
        auto r = handshake(mine, u, proxy, deadline);
        {
            std::lock_guard<std::mutex> lock(job->mu);
            job->result.emplace(std::move(r));
            job->done = true;
        }
        job->cv.notify_all();
    }).detach();

    std::unique_lock<std::mutex> lock(job->mu);
    for (;;) {
        if (job->cv.wait_for(lock, std::chrono::milliseconds(50), [&] { return job->done; })) break;
        if (opts.stop && opts.stop()) return failed("canceled");
        // WinHTTP's own limits normally strike first; this is the backstop.
        if (Clock::now() >= deadline + std::chrono::seconds(2))
            return failed("timed out after " + durationText(opts.handshakeTimeout));
    }
    auto& r = *job->result;
    if (!r) {
        if (r.errorText() == "timed out") return failed("timed out after " + durationText(opts.handshakeTimeout));
        return failed(r.errorText());
    }
    std::shared_ptr<WsConnection> conn = std::make_shared<WinHttpConnection>(r.value());
    return conn;
}

}  // namespace quva::net
