// The HTTP client on WinHTTP: one asynchronous session per call. Each
// WinHTTP call is issued and then waited for in short slices on the caller's
// thread, which looks at the cancel signal and the deadline between slices;
// when either strikes it closes the request handle, which is how a request
// in flight is cancelled in asynchronous mode. The reply is read with
// WinHttpQueryDataAvailable and WinHttpReadData and handed to the sink piece
// by piece, always on the caller's thread.
#include <windows.h>
#include <winhttp.h>

#include <boost/url/parse.hpp>
#include <boost/url/url_view.hpp>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <exception>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "common/strings.hpp"
#include "common/utf8.hpp"
#include "net/http_client.hpp"
#include "net/proxy.hpp"
#include "net/winhttp_api_winhttp.hpp"

namespace quva::net {
namespace {

using Clock = std::chrono::steady_clock;
using winhttp::AsyncState;
using winhttp::Completion;
using winhttp::Handle;
using winhttp::Slot;

// How often a wait looks at the cancel signal: a browser that hangs up ends
// the engine call within this, also while the engine is silent.
constexpr auto kCancelSlice = std::chrono::milliseconds(200);

// WinHTTP's own error numbers (FormatMessage has no texts for them under
// Wine), in the plain words the client uses everywhere.
std::string winhttpCause(DWORD code, bool afterHead) {
    switch (code) {
    case ERROR_WINHTTP_CANNOT_CONNECT:
        return "connection refused";
    case ERROR_WINHTTP_TIMEOUT:
    case WSAETIMEDOUT:
        return afterHead ? "timeout exceeded while reading body" : "timeout exceeded while awaiting headers";
    case WSAECONNREFUSED:
        return "connection refused";
    case WSAECONNRESET:
        return "connection reset by peer";
    case ERROR_WINHTTP_NAME_NOT_RESOLVED:
        return "no such host";
    case ERROR_WINHTTP_INVALID_SERVER_RESPONSE:
        return "malformed HTTP response";
    case ERROR_WINHTTP_CONNECTION_ERROR:
        return afterHead ? "unexpected EOF" : "connection reset by peer";
    case ERROR_WINHTTP_OPERATION_CANCELLED:
        return "canceled";
    case ERROR_WINHTTP_SECURE_FAILURE:
        return "tls: secure channel failure";
    case ERROR_WINHTTP_SECURE_INVALID_CA:
        return "x509: certificate signed by unknown authority";
    case ERROR_WINHTTP_SECURE_INVALID_CERT:
        return "x509: invalid certificate";
    case ERROR_WINHTTP_SECURE_CERT_DATE_INVALID:
        return "x509: certificate has expired or is not yet valid";
    case ERROR_WINHTTP_SECURE_CERT_CN_INVALID:
        return "x509: certificate is not valid for this host";
    case ERROR_WINHTTP_SECURE_CERT_REV_FAILED:
        return "x509: certificate revocation check failed";
    case ERROR_WINHTTP_SECURE_CERT_REVOKED:
        return "x509: certificate revoked";
    case ERROR_WINHTTP_SECURE_CHANNEL_ERROR:
        return "tls: secure channel error";
    case ERROR_WINHTTP_CLIENT_AUTH_CERT_NEEDED:
        return "tls: the server asks for a client certificate";
    case ERROR_WINHTTP_REDIRECT_FAILED:
        return "stopped after 10 redirects";
    case ERROR_WINHTTP_HEADER_SIZE_OVERFLOW:
        return "server response headers exceeded the size limit";
    case ERROR_WINHTTP_INVALID_URL:
        return "invalid URL";
    case ERROR_WINHTTP_UNRECOGNIZED_SCHEME:
        return "unsupported protocol scheme";
    case ERROR_WINHTTP_INTERNAL_ERROR:
        return "internal error";
    case ERROR_NOT_ENOUGH_MEMORY:
    case ERROR_OUTOFMEMORY:
        return "out of memory";
    default:
        break;
    }
    wchar_t* text = nullptr;
    DWORD flags = FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS;
    auto loaded = winhttp::api();
    HMODULE module = loaded ? (*loaded)->module : nullptr;
    if (module != nullptr) flags |= FORMAT_MESSAGE_FROM_HMODULE;
    DWORD len = FormatMessageW(flags, module, code, 0, reinterpret_cast<wchar_t*>(&text), 0, nullptr);
    std::string out;
    if (len > 0 && text != nullptr) {
        out = utf8::fromWide(std::wstring_view(text, len));
        while (!out.empty() && (out.back() == '\n' || out.back() == '\r' || out.back() == ' ' || out.back() == '.')) {
            out.pop_back();
        }
    }
    if (text != nullptr) LocalFree(text);
    char number[48];
    std::snprintf(number, sizeof number, "WinHTTP error %lu", static_cast<unsigned long>(code));
    return out.empty() ? std::string(number) : out + " (" + number + ")";
}

struct ProxySetting {
    std::wstring server;  // "host:port": WinHTTP's plain form, understood everywhere
    std::wstring user;
    std::wstring password;
};

ProxySetting proxySetting(const std::string& proxy) {
    ProxySetting s;
    auto parsed = boost::urls::parse_uri(proxy);
    if (!parsed || !parsed->has_authority()) {
        s.server = utf8::toWide(proxy);
        return s;
    }
    s.server = utf8::toWide(std::string(parsed->encoded_host_and_port()));
    if (parsed->has_userinfo()) {
        s.user = utf8::toWide(std::string(parsed->user()));
        s.password = utf8::toWide(std::string(parsed->password()));
    }
    return s;
}

std::vector<Header> splitRawHeaders(const std::string& raw) {
    std::vector<Header> headers;
    std::size_t pos = raw.find("\r\n");  // the status line comes first
    while (pos != std::string::npos && pos + 2 < raw.size()) {
        std::size_t start = pos + 2;
        std::size_t end = raw.find("\r\n", start);
        std::string_view line(raw.data() + start, (end == std::string::npos ? raw.size() : end) - start);
        pos = end;
        if (line.empty()) continue;
        std::size_t colon = line.find(':');
        if (colon == std::string_view::npos) continue;
        headers.push_back(Header{std::string(trimAsciiSpace(line.substr(0, colon))),
                                 std::string(trimAsciiSpace(line.substr(colon + 1)))});
    }
    return headers;
}

// One call, from the open session to the last byte.
class Call {
public:
    Call(const HttpRequest& req, const HttpSink& sink) : req_(req), sink_(sink) {
        if (req.timeout.count() > 0) deadline_ = Clock::now() + req.timeout;
    }

    // Never throws: a failing sink ends the call with an error.
    CallOutcome run(const detail::RequestTarget& target) {
        try {
            return exchange(target);
        } catch (const std::exception& e) {
            outcome_.status = detail::transportError(req_, std::string("reading the reply failed: ") + e.what());
        } catch (...) {
            outcome_.status = detail::transportError(req_, "reading the reply failed");
        }
        return outcome_;
    }

private:
    CallOutcome exchange(const detail::RequestTarget& target);

    // The limit for the next wait: what is left of the total time.
    int remainingMs() const {
        if (!deadline_) return 0;  // 0: no limit
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(*deadline_ - Clock::now()).count();
        return static_cast<int>(std::clamp<long long>(left, 1, 0x7fffffff));
    }
    bool pastDeadline() const { return deadline_ && Clock::now() >= *deadline_; }

    // WinHTTP's own limits end with the total time as well, so a connection
    // that WinHTTP keeps waiting on is not left behind after the call.
    void limitNextWait(HINTERNET h) const {
        int ms = remainingMs();
        api_->setTimeouts(h, ms, ms, ms, ms);
        DWORD receive = ms == 0 ? 0xFFFFFFFF : static_cast<DWORD>(ms);
        api_->setOption(h, WINHTTP_OPTION_RECEIVE_RESPONSE_TIMEOUT, &receive, sizeof receive);
    }

    Status failure(DWORD code) const {
        const bool afterHead = outcome_.gotHead;
        if (isCancelled()) return detail::transportError(req_, "canceled");
        if (pastDeadline()) {
            return detail::transportError(
                req_, afterHead ? "timeout exceeded while reading body" : "timeout exceeded while awaiting headers");
        }
        return detail::transportError(req_, winhttpCause(code, afterHead));
    }

    bool isCancelled() const {
        try {
            return req_.cancelled && req_.cancelled();
        } catch (...) {
            return true;
        }
    }

    // Waits for the call just issued on the request handle. Between slices
    // it looks at the cancel signal and the deadline; when either strikes
    // it closes the request handle, which ends the call in flight, and the
    // outcome says why. Nothing when the call failed (outcome_ says how).
    std::optional<Completion> await() {
        for (;;) {
            auto until = Clock::now() + kCancelSlice;
            if (deadline_ && *deadline_ < until) until = *deadline_;
            if (auto done = state_->wait(Slot::request, until)) {
                if (done->error != 0) {
                    outcome_.status = failure(done->error);
                    return std::nullopt;
                }
                return done;
            }
            if (isCancelled()) {
                request_.reset();
                outcome_.status = detail::transportError(req_, "canceled");
                return std::nullopt;
            }
            if (pastDeadline()) {
                request_.reset();
                outcome_.status = detail::transportError(req_, outcome_.gotHead
                                                                   ? "timeout exceeded while reading body"
                                                                   : "timeout exceeded while awaiting headers");
                return std::nullopt;
            }
        }
    }

    const HttpRequest& req_;
    const HttpSink& sink_;
    std::optional<Clock::time_point> deadline_;
    CallOutcome outcome_;
    const winhttp::Api* api_ = nullptr;
    std::shared_ptr<AsyncState> state_;
    // Closed in reverse order: the request first, the session last.
    Handle session_;
    Handle connection_;
    Handle request_;
};

CallOutcome Call::exchange(const detail::RequestTarget& target) {
    auto loaded = winhttp::api();
    if (!loaded) {
        outcome_.status = detail::transportError(req_, loaded.errorText());
        return outcome_;
    }
    api_ = *loaded;
    const winhttp::Api& w = *api_;

    std::optional<std::string> proxy = proxyFor(target.url, ProxyEnv::fromEnvironment());
    ProxySetting proxyInfo;
    if (proxy) proxyInfo = proxySetting(*proxy);

    session_ = Handle(proxy ? w.open(L"quva-connect", WINHTTP_ACCESS_TYPE_NAMED_PROXY, proxyInfo.server.c_str(),
                                  WINHTTP_NO_PROXY_BYPASS, WINHTTP_FLAG_ASYNC)
                         : w.open(L"quva-connect", WINHTTP_ACCESS_TYPE_NO_PROXY, WINHTTP_NO_PROXY_NAME,
                                  WINHTTP_NO_PROXY_BYPASS, WINHTTP_FLAG_ASYNC));
    if (!session_) {
        outcome_.status = failure(GetLastError());
        return outcome_;
    }
    limitNextWait(session_.get());

    const std::wstring host = utf8::toWide(target.host);
    connection_ = Handle(w.connect(session_.get(), host.c_str(), static_cast<INTERNET_PORT>(target.port), 0));
    if (!connection_) {
        outcome_.status = failure(GetLastError());
        return outcome_;
    }

    const std::wstring method = utf8::toWide(req_.method.empty() ? std::string("GET") : req_.method);
    const std::wstring path = utf8::toWide(target.pathAndQuery);
    // The path is already escaped as the caller wrote it; WinHTTP must not
    // escape it again.
    DWORD openFlags = WINHTTP_FLAG_ESCAPE_DISABLE | WINHTTP_FLAG_ESCAPE_DISABLE_QUERY;
    if (target.secure) openFlags |= WINHTTP_FLAG_SECURE;
    request_ = Handle(w.openRequest(connection_.get(), method.c_str(), path.c_str(), nullptr, WINHTTP_NO_REFERER,
                                    WINHTTP_DEFAULT_ACCEPT_TYPES, openFlags));
    if (!request_) {
        outcome_.status = failure(GetLastError());
        return outcome_;
    }
    HINTERNET h = request_.get();
    state_ = std::make_shared<AsyncState>();
    auto context = AsyncState::attach(state_, h, false);
    if (!context) {
        outcome_.status = detail::transportError(req_, context.errorText());
        return outcome_;
    }

    DWORD redirectPolicy =
        req_.followRedirects ? WINHTTP_OPTION_REDIRECT_POLICY_ALWAYS : WINHTTP_OPTION_REDIRECT_POLICY_NEVER;
    w.setOption(h, WINHTTP_OPTION_REDIRECT_POLICY, &redirectPolicy, sizeof redirectPolicy);
    DWORD maxRedirects = 10;
    w.setOption(h, WINHTTP_OPTION_MAX_HTTP_AUTOMATIC_REDIRECTS, &maxRedirects, sizeof maxRedirects);
    DWORD disable = WINHTTP_DISABLE_COOKIES;
    w.setOption(h, WINHTTP_OPTION_DISABLE_FEATURE, &disable, sizeof disable);
    if (!proxyInfo.user.empty()) {
        w.setOption(h, WINHTTP_OPTION_PROXY_USERNAME, proxyInfo.user.data(), static_cast<DWORD>(proxyInfo.user.size()));
        w.setOption(h, WINHTTP_OPTION_PROXY_PASSWORD, proxyInfo.password.data(),
                    static_cast<DWORD>(proxyInfo.password.size()));
    }

    // WinHTTP may still read the headers and the body after a cancelled
    // call returned, so they live in the state, which outlives the handle.
    std::wstring& headerBlock = state_->headers;
    for (const Header& hd : req_.headers) {
        headerBlock += utf8::toWide(hd.name);
        headerBlock += L": ";
        headerBlock += utf8::toWide(hd.value);
        headerBlock += L"\r\n";
    }

    if (isCancelled()) {
        outcome_.status = detail::transportError(req_, "canceled");
        return outcome_;
    }

    state_->outgoing = req_.body;
    const DWORD bodySize = static_cast<DWORD>(state_->outgoing.size());
    void* body = state_->outgoing.empty() ? WINHTTP_NO_REQUEST_DATA : state_->outgoing.data();
    limitNextWait(h);
    state_->begin(Slot::request);
    if (!w.sendRequest(h, headerBlock.empty() ? WINHTTP_NO_ADDITIONAL_HEADERS : headerBlock.c_str(),
                       headerBlock.empty() ? 0 : static_cast<DWORD>(-1L), body, bodySize, bodySize, *context)) {
        outcome_.status = failure(GetLastError());
        return outcome_;
    }
    if (!await()) return outcome_;
    limitNextWait(h);
    state_->begin(Slot::request);
    if (!w.receiveResponse(h, nullptr)) {
        outcome_.status = failure(GetLastError());
        return outcome_;
    }
    if (!await()) return outcome_;

    HttpResponseHead head;
    DWORD status = 0;
    DWORD size = sizeof status;
    if (!w.queryHeaders(h, WINHTTP_QUERY_STATUS_CODE | WINHTTP_QUERY_FLAG_NUMBER, WINHTTP_HEADER_NAME_BY_INDEX,
                        &status, &size, WINHTTP_NO_HEADER_INDEX)) {
        outcome_.status = failure(GetLastError());
        return outcome_;
    }
    head.status = static_cast<int>(status);
    size = 0;
    w.queryHeaders(h, WINHTTP_QUERY_RAW_HEADERS_CRLF, WINHTTP_HEADER_NAME_BY_INDEX, WINHTTP_NO_OUTPUT_BUFFER, &size,
                   WINHTTP_NO_HEADER_INDEX);
    if (GetLastError() == ERROR_INSUFFICIENT_BUFFER && size > 0) {
        std::wstring raw(size / sizeof(wchar_t) + 1, L'\0');
        if (w.queryHeaders(h, WINHTTP_QUERY_RAW_HEADERS_CRLF, WINHTTP_HEADER_NAME_BY_INDEX, raw.data(), &size,
                           WINHTTP_NO_HEADER_INDEX)) {
            raw.resize(size / sizeof(wchar_t));
            head.headers = splitRawHeaders(utf8::fromWide(raw));
        }
    }

    outcome_.gotHead = true;
    if (sink_.onHead && !sink_.onHead(head)) return outcome_;

    std::vector<char>& buffer = state_->buffer;
    buffer.resize(64 * 1024);
    unsigned long long received = 0;
    for (;;) {
        if (isCancelled()) {
            outcome_.status = detail::transportError(req_, "canceled");
            return outcome_;
        }
        limitNextWait(h);
        state_->begin(Slot::request);
        if (!w.queryDataAvailable(h, nullptr)) {
            outcome_.status = failure(GetLastError());
            return outcome_;
        }
        auto available = await();
        if (!available) return outcome_;
        if (available->bytes == 0) break;
        const DWORD want = std::min<DWORD>(available->bytes, static_cast<DWORD>(buffer.size()));
        state_->begin(Slot::request);
        if (!w.readData(h, buffer.data(), want, nullptr)) {
            outcome_.status = failure(GetLastError());
            return outcome_;
        }
        auto read = await();
        if (!read) return outcome_;
        if (read->bytes == 0) break;
        received += read->bytes;
        if (sink_.onData && !sink_.onData(std::string_view(buffer.data(), read->bytes))) return outcome_;
    }

    // A body shorter than announced ended with the connection, not complete.
    std::string length = head.header("Content-Length");
    const bool bodyless = req_.method == "HEAD" || head.status == 204 || head.status == 304;
    if (!length.empty() && !bodyless) {
        unsigned long long announced = 0;
        bool numeric = true;
        for (char c : length) {
            if (c < '0' || c > '9') numeric = false;
            else if (numeric) announced = announced * 10 + static_cast<unsigned>(c - '0');
        }
        if (numeric && received < announced) outcome_.status = detail::transportError(req_, "unexpected EOF");
    }
    return outcome_;
}

}  // namespace

void httpClientInit() {
    // WinHTTP needs no process-wide set-up.
}

CallOutcome perform(const HttpRequest& req, const HttpSink& sink) {
    auto target = detail::checkRequest(req);
    if (!target) {
        CallOutcome outcome;
        outcome.status = target.error();
        return outcome;
    }
    Call call(req, sink);
    return call.run(*target);
}

// WinHTTP's blocking calls run one per thread; a thread that cannot be
// started leaves its call to run here, after the others have started.
std::vector<CallOutcome> performAll(const std::vector<HttpRequest>& reqs, const std::vector<HttpSink>& sinks) {
    std::vector<CallOutcome> out(reqs.size());
    std::vector<std::thread> tasks;
    tasks.reserve(reqs.size());
    std::size_t started = 0;
    try {
        for (; started < reqs.size(); ++started)
            tasks.emplace_back([&out, &reqs, &sinks, i = started] { out[i] = perform(reqs[i], sinks[i]); });
    } catch (const std::exception&) {
        for (std::size_t i = started; i < reqs.size(); ++i) out[i] = perform(reqs[i], sinks[i]);
    }
    for (std::thread& t : tasks) t.join();
    return out;
}

}  // namespace quva::net
