// WebSocket client on WinHTTP (Windows build).
//
// WinHTTP runs in asynchronous mode here: each call is issued and then
// waited for on the caller's thread, with the caller's own limit (the dial's
// time limit and stop signal, the write limit). Closing the WebSocket handle
// is the documented way to end calls in flight in that mode, so close() and
// a stalled write drop the connection at once and a blocked read returns;
// a closing handshake (WinHttpWebSocketClose) would be refused while a send
// is pending, and is not what a dropped link needs anyway.
#include "net/ws_client.hpp"

#include <windows.h>
#include <winhttp.h>

#include <algorithm>
#include <mutex>
#include <optional>
#include <utility>

#include "common/utf8.hpp"
#include "net/proxy.hpp"
#include "net/winhttp_api_winhttp.hpp"

namespace quva::net {

namespace {

using Clock = std::chrono::steady_clock;
using winhttp::AsyncState;
using winhttp::Handle;
using winhttp::Slot;

// How often the dial looks at its stop signal.
constexpr auto kStopSlice = std::chrono::milliseconds(50);
// How long the answer to a peer's close may take before the link is dropped.
constexpr auto kCloseGrace = std::chrono::seconds(1);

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

// The handles of one connection and the state its threads share.
struct Link {
    const winhttp::Api* api = nullptr;
    Handle session;
    Handle connect;
    std::shared_ptr<AsyncState> async = std::make_shared<AsyncState>();
    std::size_t maxBytes = 0;
    std::chrono::milliseconds writeTimeout{0};

    Link() = default;
    Link(const Link&) = delete;
    Link& operator=(const Link&) = delete;
    ~Link() { drop(); }

    // Runs one call on the WebSocket handle, unless it is closed already:
    // once closed, no thread may use the handle again.
    template <class Fn>
    std::optional<DWORD> use(Fn&& fn) {
        std::lock_guard<std::mutex> lock(socketMu);
        if (!socket) return std::nullopt;
        return fn(socket.get());
    }

    // Drops the connection: closing the handle ends the calls in flight,
    // and every waiter wakes at once, whatever WinHTTP reports later.
    void drop() {
        {
            std::lock_guard<std::mutex> lock(socketMu);
            socket.reset();
        }
        async->stop();
    }

    std::string fail(std::string reason) {
        std::lock_guard<std::mutex> lock(mu);
        if (!broken) broken = std::move(reason);
        return *broken;
    }
    std::optional<std::string> brokenReason() {
        std::lock_guard<std::mutex> lock(mu);
        return broken;
    }

    std::mutex socketMu;
    Handle socket;  // the WebSocket handle
    std::mutex mu;
    std::optional<std::string> broken;  // why the connection is unusable
};

class WinHttpConnection final : public WsConnection {
public:
    explicit WinHttpConnection(std::shared_ptr<Link> link) : link_(std::move(link)) {}

    ~WinHttpConnection() override { close(); }

    Result<std::string> read() override {
        std::lock_guard<std::mutex> one(readMu_);
        if (auto reason = link_->brokenReason()) return makeError(*reason);
        AsyncState& async = *link_->async;
        std::string msg;
        for (;;) {
            // Never more than one byte beyond the limit is taken in.
            const std::size_t left = link_->maxBytes - std::min(msg.size(), link_->maxBytes);
            const std::size_t room = left < 64 * 1024 ? left + 1 : 64 * 1024;
            // The buffer lives in the state: a receive given up on by close()
            // may still be filled until WinHTTP lets go of the handle.
            async.buffer.resize(room);
            auto issued = link_->use([&](HINTERNET s) {
                async.begin(Slot::receive);
                return link_->api->webSocketReceive(s, async.buffer.data(), static_cast<DWORD>(room),
                                                     &async.receivedBytes, &async.receivedType);
            });
            if (!issued) return makeError(link_->fail("use of closed connection"));
            if (*issued != NO_ERROR && *issued != ERROR_IO_PENDING) return broke(errorText(*issued));
            auto done = async.wait(Slot::receive, std::nullopt);
            if (!done) return makeError(link_->fail("use of closed connection"));
            if (done->error != NO_ERROR) return broke(errorText(done->error));
            msg.append(async.buffer.data(), std::min<std::size_t>(done->bytes, room));
            if (done->bufferType == WINHTTP_WEB_SOCKET_CLOSE_BUFFER_TYPE) {
                std::string text = closeText();
                answerClose();
                return broke(std::move(text));
            }
            if (msg.size() > link_->maxBytes)
                return broke("message larger than " + std::to_string(link_->maxBytes) + " bytes");
            if (done->bufferType == WINHTTP_WEB_SOCKET_UTF8_MESSAGE_BUFFER_TYPE ||
                done->bufferType == WINHTTP_WEB_SOCKET_BINARY_MESSAGE_BUFFER_TYPE)
                return msg;
            // A fragment: the message goes on.
        }
    }

    Status writeText(std::string_view text) override {
        std::lock_guard<std::mutex> one(writeMu_);
        if (auto reason = link_->brokenReason()) return makeError(*reason);
        AsyncState& async = *link_->async;
        // Kept in the state for as long as WinHTTP may read it.
        async.outgoing.assign(text);
        auto issued = link_->use([&](HINTERNET s) {
            async.begin(Slot::send);
            return link_->api->webSocketSend(s, WINHTTP_WEB_SOCKET_UTF8_MESSAGE_BUFFER_TYPE,
                                             async.outgoing.empty() ? nullptr : async.outgoing.data(),
                                             static_cast<DWORD>(async.outgoing.size()));
        });
        if (!issued) return makeError(link_->fail("use of closed connection"));
        if (*issued != NO_ERROR && *issued != ERROR_IO_PENDING) return broke(errorText(*issued));
        auto done = async.wait(Slot::send, Clock::now() + link_->writeTimeout);
        if (!done) {
            if (async.stopped()) return makeError(link_->fail("use of closed connection"));
            return broke("write timed out after " + durationText(link_->writeTimeout));
        }
        if (done->error != NO_ERROR) return broke(errorText(done->error));
        return {};
    }

    void close() override {
        link_->fail("use of closed connection");
        link_->drop();
    }

private:
    // The connection is unusable from now on, for every thread.
    Error broke(std::string reason) {
        std::string text = link_->fail(std::move(reason));
        link_->drop();
        return makeError(std::move(text));
    }

    // The peer closed: answer with a close frame, as the protocol asks, when
    // no write is under way (WinHTTP refuses a close while a send is
    // pending) and briefly; the connection is dropped after it either way.
    void answerClose() {
        std::unique_lock<std::mutex> writing(writeMu_, std::try_to_lock);
        if (!writing.owns_lock()) return;
        AsyncState& async = *link_->async;
        auto issued = link_->use([&](HINTERNET s) {
            async.begin(Slot::close);
            return link_->api->webSocketClose(s, WINHTTP_WEB_SOCKET_SUCCESS_CLOSE_STATUS, nullptr, 0);
        });
        if (issued && (*issued == NO_ERROR || *issued == ERROR_IO_PENDING))
            (void)async.wait(Slot::close, Clock::now() + kCloseGrace);
    }

    std::string closeText() {
        std::string text = "connection closed by peer";
        USHORT status = 0;
        DWORD reasonLen = 0;
        char reason[128] = {};
        auto got = link_->use([&](HINTERNET s) {
            return link_->api->webSocketQueryCloseStatus(s, &status, reason, sizeof reason, &reasonLen);
        });
        if (got && *got == NO_ERROR) {
            text += " (code " + std::to_string(status);
            if (reasonLen > 0) text += ", " + std::string(reason, std::min<DWORD>(reasonLen, sizeof reason));
            text += ")";
        }
        return text;
    }

    std::shared_ptr<Link> link_;
    std::mutex readMu_;
    std::mutex writeMu_;
};

std::wstring wide(std::string_view s) { return utf8::toWide(s); }

void setTimeouts(const winhttp::Api& w, HINTERNET h, Clock::time_point deadline) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    const int ms = static_cast<int>(std::clamp<long long>(left, 1, 0x7fffffff));
    DWORD dw = static_cast<DWORD>(ms);
    w.setOption(h, WINHTTP_OPTION_RECEIVE_RESPONSE_TIMEOUT, &dw, sizeof dw);
    w.setTimeouts(h, ms, ms, ms, ms);
}

// The whole opening handshake, on the caller's thread: each call is waited
// for in short slices, watching the stop signal and the deadline; either
// closes the request handle, which ends the call in flight.
Result<std::shared_ptr<Link>> handshake(const winhttp::Api& w, const WsDialOptions& opts, const WsUrl& url,
                                        const std::optional<WsProxy>& proxy, Clock::time_point deadline) {
    auto fail = [](std::string what) -> Result<std::shared_ptr<Link>> { return makeError(std::move(what)); };
    auto lastError = [] { return errorText(::GetLastError()); };

    auto link = std::make_shared<Link>();
    link->api = &w;
    link->maxBytes = opts.maxMessageBytes;
    link->writeTimeout = opts.writeTimeout;

    std::wstring proxyName;
    if (proxy) proxyName = wide(proxy->hostLiteral + ":" + std::to_string(proxy->port));
    link->session = Handle(w.open(L"quva-connect", proxy ? WINHTTP_ACCESS_TYPE_NAMED_PROXY : WINHTTP_ACCESS_TYPE_NO_PROXY,
                                  proxy ? proxyName.c_str() : WINHTTP_NO_PROXY_NAME, WINHTTP_NO_PROXY_BYPASS,
                                  WINHTTP_FLAG_ASYNC));
    if (!link->session) return fail(lastError());
    setTimeouts(w, link->session.get(), deadline);

    link->connect = Handle(w.connect(link->session.get(), wide(url.hostLiteral).c_str(), url.port, 0));
    if (!link->connect) return fail(lastError());

    Handle request(w.openRequest(link->connect.get(), L"GET", wide(url.target).c_str(), nullptr, WINHTTP_NO_REFERER,
                                 WINHTTP_DEFAULT_ACCEPT_TYPES, url.secure ? WINHTTP_FLAG_SECURE : 0));
    if (!request) return fail(lastError());
    auto state = std::make_shared<AsyncState>();
    auto context = AsyncState::attach(state, request.get(), false);
    if (!context) return fail(context.errorText());
    if (proxy && proxy->hasCredentials) {
        std::wstring user = wide(proxy->user), pass = wide(proxy->password);
        w.setOption(request.get(), WINHTTP_OPTION_PROXY_USERNAME, user.data(), static_cast<DWORD>(user.size()));
        w.setOption(request.get(), WINHTTP_OPTION_PROXY_PASSWORD, pass.data(), static_cast<DWORD>(pass.size()));
    }
    if (!w.setOption(request.get(), WINHTTP_OPTION_UPGRADE_TO_WEB_SOCKET, nullptr, 0)) return fail(lastError());

    // Nothing when the call completed; otherwise why the dial ends.
    auto await = [&]() -> std::optional<std::string> {
        for (;;) {
            auto until = std::min(Clock::now() + kStopSlice, deadline);
            if (auto done = state->wait(Slot::request, until)) {
                if (done->error == NO_ERROR) return std::nullopt;
                return errorText(done->error);
            }
            if (opts.stop && opts.stop()) {
                request.reset();
                return std::string("canceled");
            }
            if (Clock::now() >= deadline) {
                request.reset();
                return std::string("timed out");
            }
        }
    };

    // Kept in the state: WinHTTP may read them after a dial gave up.
    std::wstring& headers = state->headers;
    for (const auto& h : opts.headers) headers += wide(h.name + ": " + h.value + "\r\n");
    setTimeouts(w, request.get(), deadline);
    state->begin(Slot::request);
    if (!w.sendRequest(request.get(), headers.empty() ? WINHTTP_NO_ADDITIONAL_HEADERS : headers.c_str(),
                       headers.empty() ? 0 : static_cast<DWORD>(-1L), WINHTTP_NO_REQUEST_DATA, 0, 0, *context))
        return fail(lastError());
    if (auto why = await()) return fail(*why);
    setTimeouts(w, request.get(), deadline);
    state->begin(Slot::request);
    if (!w.receiveResponse(request.get(), nullptr)) return fail(lastError());
    if (auto why = await()) return fail(*why);

    DWORD status = 0, size = sizeof status;
    if (!w.queryHeaders(request.get(), WINHTTP_QUERY_STATUS_CODE | WINHTTP_QUERY_FLAG_NUMBER,
                        WINHTTP_HEADER_NAME_BY_INDEX, &status, &size, WINHTTP_NO_HEADER_INDEX))
        return fail(lastError());
    // A refused upgrade must not be taken for a connection.
    if (status != 101) {
        std::string text = "bad handshake: HTTP " + std::to_string(status);
        wchar_t reason[128] = {};
        DWORD len = sizeof reason;
        if (w.queryHeaders(request.get(), WINHTTP_QUERY_STATUS_TEXT, WINHTTP_HEADER_NAME_BY_INDEX, reason, &len,
                           WINHTTP_NO_HEADER_INDEX) &&
            len > 0)
            text += " " + utf8::fromWide(std::wstring_view(reason, len / sizeof(wchar_t)));
        return fail(text);
    }
    // An open connection may stay quiet for as long as the relay likes.
    w.setTimeouts(request.get(), 0, 0, 0, 0);
    const DWORD_PTR socketContext = AsyncState::prepare(link->async);
    HINTERNET socket = w.webSocketCompleteUpgrade(request.get(), socketContext);
    const DWORD upgradeError = ::GetLastError();
    Status adopted = AsyncState::adopt(socketContext, socket);
    if (socket == nullptr) return fail(errorText(upgradeError));
    link->socket = Handle(socket);
    if (!adopted) return fail(adopted.errorText());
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
    auto loaded = winhttp::api();
    if (!loaded) return failed(loaded.errorText());

    auto r = handshake(**loaded, opts, *url, proxy, Clock::now() + opts.handshakeTimeout);
    if (!r) {
        if (r.errorText() == "timed out") return failed("timed out after " + durationText(opts.handshakeTimeout));
        return failed(r.errorText());
    }
    std::shared_ptr<WsConnection> conn = std::make_shared<WinHttpConnection>(r.value());
    return conn;
}

}  // namespace quva::net
