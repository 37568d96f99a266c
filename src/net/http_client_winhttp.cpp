// The HTTP client on WinHTTP: one synchronous session per call. The reply
// is read with WinHttpQueryDataAvailable and WinHttpReadData and handed to
// the sink piece by piece. A watcher thread closes the request handle when
// the call is cancelled or its time is up, which ends a blocked WinHTTP call
// on Windows; under Wine closing does not unblock a call, so the time limit
// is also set on every wait and both are checked between reads.
#include <windows.h>
#include <winhttp.h>

#include <boost/url/parse.hpp>
#include <boost/url/url_view.hpp>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <exception>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "common/utf8.hpp"
#include "net/http_client.hpp"
#include "net/proxy.hpp"

namespace quva::net {
namespace {

using Clock = std::chrono::steady_clock;

class InternetHandle {
public:
    explicit InternetHandle(HINTERNET h = nullptr) : h_(h) {}
    InternetHandle(InternetHandle&& o) noexcept : h_(std::exchange(o.h_, nullptr)) {}
    InternetHandle& operator=(InternetHandle&&) = delete;
    InternetHandle(const InternetHandle&) = delete;
    InternetHandle& operator=(const InternetHandle&) = delete;
    ~InternetHandle() {
        if (h_ != nullptr) WinHttpCloseHandle(h_);
    }
    HINTERNET get() const { return h_; }
    explicit operator bool() const { return h_ != nullptr; }

private:
    HINTERNET h_;
};

// The request handle, which the watcher may close while the caller's thread
// is blocked in a WinHTTP call on it.
class SharedRequest {
public:
    explicit SharedRequest(HINTERNET h) : h_(h) {}
    SharedRequest(const SharedRequest&) = delete;
    SharedRequest& operator=(const SharedRequest&) = delete;
    ~SharedRequest() { close(); }
    HINTERNET get() {
        std::lock_guard lock(mu_);
        return h_;
    }
    void close() {
        std::lock_guard lock(mu_);
        if (h_ != nullptr) {
            WinHttpCloseHandle(h_);
            h_ = nullptr;
        }
    }

private:
    std::mutex mu_;
    HINTERNET h_;
};

// Polls the cancel callback about five times a second and watches the
// deadline; when either strikes it closes the request handle.
class Watcher {
public:
    Watcher(const HttpRequest& req, SharedRequest& request, std::optional<Clock::time_point> deadline)
        : req_(req), request_(request), deadline_(deadline) {
        if (req_.cancelled || deadline_) thread_ = std::thread([this] { run(); });
    }
    Watcher(const Watcher&) = delete;
    Watcher& operator=(const Watcher&) = delete;
    ~Watcher() {
        {
            std::lock_guard lock(mu_);
            done_ = true;
        }
        cv_.notify_all();
        if (thread_.joinable()) thread_.join();
    }
    bool cancelled() const { return cancelled_; }
    bool timedOut() const { return timedOut_; }

private:
    void run() {
        std::unique_lock lock(mu_);
        while (!done_) {
            auto wake = Clock::now() + std::chrono::milliseconds(200);
            if (deadline_ && *deadline_ < wake) wake = *deadline_;
            cv_.wait_until(lock, wake, [this] { return done_; });
            if (done_) return;
            bool cancel = false;
            try {
                cancel = req_.cancelled && req_.cancelled();
            } catch (...) {
                cancel = true;
            }
            if (cancel) {
                cancelled_ = true;
                request_.close();
                return;
            }
            if (deadline_ && Clock::now() >= *deadline_) {
                timedOut_ = true;
                request_.close();
                return;
            }
        }
    }

    const HttpRequest& req_;
    SharedRequest& request_;
    std::optional<Clock::time_point> deadline_;
    std::mutex mu_;
    std::condition_variable cv_;
    bool done_ = false;
    std::atomic<bool> cancelled_{false};
    std::atomic<bool> timedOut_{false};
    std::thread thread_;
};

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
    HMODULE module = GetModuleHandleW(L"winhttp.dll");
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
        auto trim = [](std::string_view v) {
            while (!v.empty() && (v.front() == ' ' || v.front() == '\t')) v.remove_prefix(1);
            while (!v.empty() && (v.back() == ' ' || v.back() == '\t')) v.remove_suffix(1);
            return std::string(v);
        };
        headers.push_back(Header{trim(line.substr(0, colon)), trim(line.substr(colon + 1))});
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

    void limitNextWait(HINTERNET h) const {
        int ms = remainingMs();
        WinHttpSetTimeouts(h, ms, ms, ms, ms);
        DWORD receive = ms == 0 ? 0xFFFFFFFF : static_cast<DWORD>(ms);
        WinHttpSetOption(h, WINHTTP_OPTION_RECEIVE_RESPONSE_TIMEOUT, &receive, sizeof receive);
    }

    Status failure(DWORD code, const Watcher* watcher) const {
        const bool afterHead = outcome_.gotHead;
        if ((watcher && watcher->cancelled()) || isCancelled()) return detail::transportError(req_, "canceled");
        if ((watcher && watcher->timedOut()) || pastDeadline()) {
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

    const HttpRequest& req_;
    const HttpSink& sink_;
    std::optional<Clock::time_point> deadline_;
    CallOutcome outcome_;
};

CallOutcome Call::exchange(const detail::RequestTarget& target) {
    std::optional<std::string> proxy = proxyFor(target.url, ProxyEnv::fromEnvironment());
    ProxySetting proxyInfo;
    if (proxy) proxyInfo = proxySetting(*proxy);

    InternetHandle session(proxy ? WinHttpOpen(L"quva-connect", WINHTTP_ACCESS_TYPE_NAMED_PROXY,
                                               proxyInfo.server.c_str(), WINHTTP_NO_PROXY_BYPASS, 0)
                                 : WinHttpOpen(L"quva-connect", WINHTTP_ACCESS_TYPE_NO_PROXY,
                                               WINHTTP_NO_PROXY_NAME, WINHTTP_NO_PROXY_BYPASS, 0));
    if (!session) {
        outcome_.status = failure(GetLastError(), nullptr);
        return outcome_;
    }
    limitNextWait(session.get());

    const std::wstring host = utf8::toWide(target.host);
    InternetHandle connection(WinHttpConnect(session.get(), host.c_str(), static_cast<INTERNET_PORT>(target.port), 0));
    if (!connection) {
        outcome_.status = failure(GetLastError(), nullptr);
        return outcome_;
    }

    const std::wstring method = utf8::toWide(req_.method.empty() ? std::string("GET") : req_.method);
    const std::wstring path = utf8::toWide(target.pathAndQuery);
    // The path is already escaped as the caller wrote it; WinHTTP must not
    // escape it again.
    DWORD openFlags = WINHTTP_FLAG_ESCAPE_DISABLE | WINHTTP_FLAG_ESCAPE_DISABLE_QUERY;
    if (target.secure) openFlags |= WINHTTP_FLAG_SECURE;
    SharedRequest request(WinHttpOpenRequest(connection.get(), method.c_str(), path.c_str(), nullptr,
                                             WINHTTP_NO_REFERER, WINHTTP_DEFAULT_ACCEPT_TYPES, openFlags));
    if (request.get() == nullptr) {
        outcome_.status = failure(GetLastError(), nullptr);
        return outcome_;
    }
    HINTERNET h = request.get();

    DWORD redirectPolicy =
        req_.followRedirects ? WINHTTP_OPTION_REDIRECT_POLICY_ALWAYS : WINHTTP_OPTION_REDIRECT_POLICY_NEVER;
    WinHttpSetOption(h, WINHTTP_OPTION_REDIRECT_POLICY, &redirectPolicy, sizeof redirectPolicy);
    DWORD maxRedirects = 10;
    WinHttpSetOption(h, WINHTTP_OPTION_MAX_HTTP_AUTOMATIC_REDIRECTS, &maxRedirects, sizeof maxRedirects);
    DWORD disable = WINHTTP_DISABLE_COOKIES;
    WinHttpSetOption(h, WINHTTP_OPTION_DISABLE_FEATURE, &disable, sizeof disable);
    if (!proxyInfo.user.empty()) {
        WinHttpSetOption(h, WINHTTP_OPTION_PROXY_USERNAME, proxyInfo.user.data(),
                         static_cast<DWORD>(proxyInfo.user.size()));
        WinHttpSetOption(h, WINHTTP_OPTION_PROXY_PASSWORD, proxyInfo.password.data(),
                         static_cast<DWORD>(proxyInfo.password.size()));
    }

    std::wstring headerBlock;
    for (const Header& hd : req_.headers) {
        headerBlock += utf8::toWide(hd.name);
        headerBlock += L": ";
        headerBlock += utf8::toWide(hd.value);
        headerBlock += L"\r\n";
    }

    Watcher watcher(req_, request, deadline_);
    if (isCancelled()) {
        outcome_.status = detail::transportError(req_, "canceled");
        return outcome_;
    }

    limitNextWait(h);
    const DWORD bodySize = static_cast<DWORD>(req_.body.size());
    void* body = req_.body.empty() ? WINHTTP_NO_REQUEST_DATA : const_cast<char*>(req_.body.data());
    if (!WinHttpSendRequest(h, headerBlock.empty() ? WINHTTP_NO_ADDITIONAL_HEADERS : headerBlock.c_str(),
                            headerBlock.empty() ? 0 : static_cast<DWORD>(-1L), body, bodySize, bodySize, 0)) {
        outcome_.status = failure(GetLastError(), &watcher);
        return outcome_;
    }
    limitNextWait(h);
    if (!WinHttpReceiveResponse(h, nullptr)) {
        outcome_.status = failure(GetLastError(), &watcher);
        return outcome_;
    }

    HttpResponseHead head;
    DWORD status = 0;
    DWORD size = sizeof status;
    if (!WinHttpQueryHeaders(h, WINHTTP_QUERY_STATUS_CODE | WINHTTP_QUERY_FLAG_NUMBER, WINHTTP_HEADER_NAME_BY_INDEX,
                             &status, &size, WINHTTP_NO_HEADER_INDEX)) {
        outcome_.status = failure(GetLastError(), &watcher);
        return outcome_;
    }
    head.status = static_cast<int>(status);
    size = 0;
    WinHttpQueryHeaders(h, WINHTTP_QUERY_RAW_HEADERS_CRLF, WINHTTP_HEADER_NAME_BY_INDEX, WINHTTP_NO_OUTPUT_BUFFER,
                        &size, WINHTTP_NO_HEADER_INDEX);
    if (GetLastError() == ERROR_INSUFFICIENT_BUFFER && size > 0) {
        std::wstring raw(size / sizeof(wchar_t) + 1, L'\0');
        if (WinHttpQueryHeaders(h, WINHTTP_QUERY_RAW_HEADERS_CRLF, WINHTTP_HEADER_NAME_BY_INDEX, raw.data(), &size,
                                WINHTTP_NO_HEADER_INDEX)) {
            raw.resize(size / sizeof(wchar_t));
            head.headers = splitRawHeaders(utf8::fromWide(raw));
        }
    }

    outcome_.gotHead = true;
    if (sink_.onHead && !sink_.onHead(head)) return outcome_;

    std::vector<char> buffer(64 * 1024);
    unsigned long long received = 0;
    for (;;) {
        if (watcher.cancelled() || isCancelled()) {
            outcome_.status = detail::transportError(req_, "canceled");
            return outcome_;
        }
        if (watcher.timedOut() || pastDeadline()) {
            outcome_.status = detail::transportError(req_, "timeout exceeded while reading body");
            return outcome_;
        }
        limitNextWait(h);
        DWORD available = 0;
        if (!WinHttpQueryDataAvailable(h, &available)) {
            outcome_.status = failure(GetLastError(), &watcher);
            return outcome_;
        }
        if (available == 0) break;
        DWORD got = 0;
        DWORD want = std::min<DWORD>(available, static_cast<DWORD>(buffer.size()));
        if (!WinHttpReadData(h, buffer.data(), want, &got)) {
            outcome_.status = failure(GetLastError(), &watcher);
            return outcome_;
        }
        if (got == 0) break;
        received += got;
        if (sink_.onData && !sink_.onData(std::string_view(buffer.data(), got))) return outcome_;
    }

    // Under Wine a blocked read ends only when the peer closes, even after
    // the watcher closed the handle; the cause is then the cancel or the
    // deadline, not the short body.
    if (watcher.cancelled()) {
        outcome_.status = detail::transportError(req_, "canceled");
        return outcome_;
    }
    if (watcher.timedOut()) {
        outcome_.status = detail::transportError(req_, "timeout exceeded while reading body");
        return outcome_;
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
