// The HTTP client on libcurl: one easy handle per call, driven by
// curl_easy_perform on the caller's thread (or, for a batch, one multi handle
// driving every call on the caller's thread), the reply handed to the sink
// from curl's header and write callbacks as it arrives.
#include <algorithm>
#include <memory>
#include <vector>

#include <cerrno>
#include <cstring>
#include <exception>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "common/strings.hpp"
#include "net/curl_library.hpp"
#include "net/http_client.hpp"
#include "net/proxy.hpp"
#include "platform/platform.hpp"

namespace quva::net {
namespace {

// The loaded library. Only called once a call has made sure it loaded (every
// handle below comes from it).
const curl::Api& lib() { return *curl::api(); }

using curl::EasyHandle;
using curl::HeaderList;
using curl::MultiHandle;

bool appendHeader(HeaderList& list, const std::string& line) {
    curl_slist* next = lib().slistAppend(list.get(), line.c_str());
    if (next == nullptr) return false;
    (void)list.release();
    list.reset(next);
    return true;
}

bool requestHasHeader(const HttpRequest& req, std::string_view name) {
    for (const Header& h : req.headers) {
        if (equalFoldAscii(h.name, name)) return true;
    }
    return false;
}

// Body bytes that arrived in one read are handed on together, up to this
// many at a time. curl's chunked decoder calls the write callback once per
// chunk, and a streaming engine sends one small chunk per token: passed on
// one by one, every token would cost the caller a write of its own even
// when a whole run of them came in one read.
constexpr std::size_t kBatchLimit = 32 * 1024;

// State of one transfer, shared with curl's callbacks.
struct Transfer {
    const HttpRequest& req;
    const HttpSink& sink;
    HttpResponseHead pending;
    bool haveStatus = false;
    bool headDelivered = false;
    bool stoppedBySink = false;
    bool cancelled = false;
    std::optional<std::string> callbackFailure;
    std::string batch;  // body bytes of the current read, not yet handed on
};

// Hands the bytes gathered so far to the sink; false when it wants no more.
bool deliverBatch(Transfer& t) {
    if (t.batch.empty()) return true;
    bool more = !t.sink.onData || t.sink.onData(t.batch);
    t.batch.clear();
    if (!more) t.stoppedBySink = true;
    return more;
}

// Hands the collected head to the sink; false when the sink wants no more.
bool deliverHead(Transfer& t) {
    t.headDelivered = true;
    if (t.sink.onHead && !t.sink.onHead(t.pending)) {
        t.stoppedBySink = true;
        return false;
    }
    return true;
}

// A reply that curl answers by following its Location itself; its head is
// not the one the caller asked for.
bool isFollowedRedirect(const Transfer& t) {
    if (!t.req.followRedirects) return false;
    switch (t.pending.status) {
    case 300: case 301: case 302: case 303: case 307: case 308:
        return !t.pending.header("Location").empty();
    default:
        return false;
    }
}

void handleHeaderLine(Transfer& t, std::string_view line, bool& keepGoing) {
    if (t.headDelivered) return;  // trailers of a chunked body
    if (line.substr(0, 5) == "HTTP/") {
        // A new status line: an interim or redirect reply came before.
        t.pending = HttpResponseHead{};
        std::size_t sp = line.find(' ');
        int status = 0;
        if (sp != std::string_view::npos) {
            for (std::size_t i = sp + 1; i < line.size() && line[i] >= '0' && line[i] <= '9'; ++i) {
                status = status * 10 + (line[i] - '0');
            }
        }
        t.pending.status = status;
        t.haveStatus = true;
        return;
    }
    std::string_view content = trimAsciiSpace(line);
    if (content.empty() && (line.empty() || line[0] == '\r' || line[0] == '\n')) {
        if (!t.haveStatus) return;
        if (t.pending.status >= 100 && t.pending.status < 200) {
            t.haveStatus = false;  // "100 Continue" and the like: the real reply follows
            return;
        }
        if (isFollowedRedirect(t)) return;
        keepGoing = deliverHead(t);
        return;
    }
    if (!t.haveStatus) return;
    if ((line[0] == ' ' || line[0] == '\t') && !t.pending.headers.empty()) {
        // An old-style folded line continues the previous value.
        std::string& value = t.pending.headers.back().value;
        value += ' ';
        value += content;
        return;
    }
    std::size_t colon = content.find(':');
    if (colon == std::string_view::npos) return;
    t.pending.headers.push_back(
        Header{std::string(trimAsciiSpace(content.substr(0, colon))), std::string(trimAsciiSpace(content.substr(colon + 1)))});
}

size_t onHeaderLine(char* data, size_t size, size_t count, void* user) {
    auto& t = *static_cast<Transfer*>(user);
    size_t len = size * count;
    try {
        bool keepGoing = true;
        handleHeaderLine(t, std::string_view(data, len), keepGoing);
        return keepGoing ? len : 0;
    } catch (const std::exception& e) {
        t.callbackFailure = e.what();
    } catch (...) {
        t.callbackFailure = "unknown failure";
    }
    return 0;
}

size_t onBody(char* data, size_t size, size_t count, void* user) {
    auto& t = *static_cast<Transfer*>(user);
    size_t len = size * count;
    try {
        if (!t.headDelivered && !deliverHead(t)) return 0;
        if (t.batch.size() + len > kBatchLimit && !deliverBatch(t)) return 0;
        if (len >= kBatchLimit) {
            if (t.sink.onData && !t.sink.onData(std::string_view(data, len))) {
                t.stoppedBySink = true;
                return 0;
            }
            return len;
        }
        t.batch.append(data, len);
        return len;
    } catch (const std::exception& e) {
        t.callbackFailure = e.what();
    } catch (...) {
        t.callbackFailure = "unknown failure";
    }
    return 0;
}

// curl calls this after every pass over the socket (so once the bytes of a
// read have all gone through onBody, before it waits again) and about once a
// second while the peer is silent, which is what makes a cancel prompt.
int onProgress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
    auto& t = *static_cast<Transfer*>(user);
    try {
        if (!deliverBatch(t)) return 1;
    } catch (const std::exception& e) {
        t.callbackFailure = e.what();
        return 1;
    } catch (...) {
        t.callbackFailure = "unknown failure";
        return 1;
    }
    try {
        if (t.req.cancelled && t.req.cancelled()) {
            t.cancelled = true;
            return 1;
        }
    } catch (...) {
        t.cancelled = true;
        return 1;
    }
    return 0;
}

// errno texts as "connection refused", not "Connection refused".
std::string plainErrnoText(long code) {
    switch (code) {
    case ECONNREFUSED: return "connection refused";
    case ECONNRESET: return "connection reset by peer";
    case EPIPE: return "broken pipe";
    case ETIMEDOUT: return "i/o timeout";
    default: break;
    }
    // Natively the system's text already has its first word lower-cased.
    return platform::systemErrorText(static_cast<int>(code));
}

std::string causeOf(CURLcode rc, long osErrno, const char* errbuf, const Transfer& t, bool viaProxy) {
    std::string libText = errbuf[0] != '\0' ? std::string(errbuf) : std::string(lib().easyStrerror(rc));
    switch (rc) {
    case CURLE_OPERATION_TIMEDOUT:
        return t.headDelivered ? "timeout exceeded while reading body" : "timeout exceeded while awaiting headers";
    case CURLE_ABORTED_BY_CALLBACK:
        return "canceled";
    case CURLE_COULDNT_RESOLVE_HOST:
        return "no such host";
    case CURLE_COULDNT_RESOLVE_PROXY:
        return "proxyconnect tcp: no such host";
    case CURLE_COULDNT_CONNECT: {
        std::string cause = osErrno != 0 ? plainErrnoText(osErrno) : libText;
        return viaProxy ? "proxyconnect tcp: " + cause : cause;
    }
    case CURLE_RECV_ERROR:
    case CURLE_SEND_ERROR:
        if (osErrno != 0) return plainErrnoText(osErrno);
        if (libText.find("Connection reset by peer") != std::string::npos) return "connection reset by peer";
        return libText;
    case CURLE_PARTIAL_FILE:
        return "unexpected EOF";
    case CURLE_GOT_NOTHING:
        return "EOF";
    case CURLE_TOO_MANY_REDIRECTS:
        return "stopped after 10 redirects";
    case CURLE_WEIRD_SERVER_REPLY:
    case CURLE_UNSUPPORTED_PROTOCOL:
        return "malformed HTTP response (" + libText + ")";
    case CURLE_OUT_OF_MEMORY:
        return "out of memory";
    default:
        // TLS failures and the rest: the library's own words.
        return libText;
    }
}

}  // namespace

void httpClientInit() { (void)curl::api(); }

namespace {

// One call: the easy handle and everything its options point into, kept
// together so that a call can run alone or beside others on one multi handle.
struct Call {
    Call(const HttpRequest& r, const HttpSink& s) : req(r), t{r, s} {}
    Call(const Call&) = delete;
    Call& operator=(const Call&) = delete;

    const HttpRequest& req;
    Transfer t;
    EasyHandle easy;
    HeaderList headers;
    std::string method;
    std::optional<std::string> proxy;
    std::string proxyText;
    std::optional<std::string> caFile;
    char errbuf[CURL_ERROR_SIZE] = {0};
    CallOutcome outcome;
};

// Sets the call's handle up; false (with the outcome filled) when the
// request cannot start.
bool prepare(Call& c) {
    const HttpRequest& req = c.req;
    auto target = detail::checkRequest(req);
    if (!target) {
        c.outcome.status = target.error();
        return false;
    }
    if (req.cancelled && req.cancelled()) {
        c.outcome.status = detail::transportError(req, "canceled");
        return false;
    }
    std::string unavailable;
    if (curl::api(&unavailable) == nullptr) {
        c.outcome.status = detail::transportError(req, unavailable);
        return false;
    }

    c.easy.reset(lib().easyInit());
    if (!c.easy) {
        c.outcome.status = detail::transportError(req, "out of memory");
        return false;
    }
    CURL* h = c.easy.get();

    c.method = req.method.empty() ? std::string("GET") : req.method;
    const std::string& method = c.method;
    // Our own choice of proxy, always: an empty string makes curl connect
    // directly instead of reading the environment by its own rules.
    c.proxy = proxyFor(target->url, ProxyEnv::fromEnvironment());
    c.proxyText = c.proxy.value_or("");
    c.caFile = platform::getEnv("SSL_CERT_FILE");

    bool listOk = true;
    for (const Header& hd : req.headers) {
        // "Name;" is curl's way to send a header with an empty value.
        listOk = listOk && appendHeader(c.headers, hd.value.empty() ? hd.name + ";" : hd.name + ": " + hd.value);
    }
    // Headers curl would add by itself; the request carries only what the
    // caller gave, plus Host, User-Agent and Content-Length.
    if (!requestHasHeader(req, "Accept")) listOk = listOk && appendHeader(c.headers, "Accept:");
    if (!requestHasHeader(req, "Expect")) listOk = listOk && appendHeader(c.headers, "Expect:");
    const bool sendsBody = !req.body.empty() || (method != "GET" && method != "HEAD");
    if (sendsBody && !requestHasHeader(req, "Content-Type")) listOk = listOk && appendHeader(c.headers, "Content-Type:");
    if (!listOk) {
        c.outcome.status = detail::transportError(req, "out of memory");
        return false;
    }

    lib().easySetopt(h, CURLOPT_URL, target->url.c_str());
    lib().easySetopt(h, CURLOPT_NOSIGNAL, 1L);
    lib().easySetopt(h, CURLOPT_ERRORBUFFER, c.errbuf);
#if LIBCURL_VERSION_NUM >= 0x075500
    lib().easySetopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
    lib().easySetopt(h, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
#else
    lib().easySetopt(h, CURLOPT_PROTOCOLS, static_cast<long>(CURLPROTO_HTTP | CURLPROTO_HTTPS));
    lib().easySetopt(h, CURLOPT_REDIR_PROTOCOLS, static_cast<long>(CURLPROTO_HTTP | CURLPROTO_HTTPS));
#endif
    lib().easySetopt(h, CURLOPT_USERAGENT, "quva-connect");
    lib().easySetopt(h, CURLOPT_HTTPHEADER, c.headers.get());
    lib().easySetopt(h, CURLOPT_PROXY, c.proxyText.c_str());
    lib().easySetopt(h, CURLOPT_NOPROXY, "");
    // The proxy's answer to CONNECT must not be taken for the reply.
    lib().easySetopt(h, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
    lib().easySetopt(h, CURLOPT_HTTP_CONTENT_DECODING, 0L);
    if (c.caFile && !c.caFile->empty()) lib().easySetopt(h, CURLOPT_CAINFO, c.caFile->c_str());
    if (req.timeout.count() > 0) lib().easySetopt(h, CURLOPT_TIMEOUT_MS, static_cast<long>(req.timeout.count()));
    if (req.followRedirects) {
        lib().easySetopt(h, CURLOPT_FOLLOWLOCATION, 1L);
        lib().easySetopt(h, CURLOPT_MAXREDIRS, 10L);
    }

    if (method == "HEAD") {
        lib().easySetopt(h, CURLOPT_NOBODY, 1L);
    } else if (method != "GET" || sendsBody) {
        if (method != "POST") lib().easySetopt(h, CURLOPT_CUSTOMREQUEST, method.c_str());
        if (sendsBody) {
            lib().easySetopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(req.body.size()));
            lib().easySetopt(h, CURLOPT_POSTFIELDS, req.body.data());
        }
    }

    lib().easySetopt(h, CURLOPT_HEADERFUNCTION, onHeaderLine);
    lib().easySetopt(h, CURLOPT_HEADERDATA, &c.t);
    lib().easySetopt(h, CURLOPT_WRITEFUNCTION, onBody);
    lib().easySetopt(h, CURLOPT_WRITEDATA, &c.t);
    lib().easySetopt(h, CURLOPT_XFERINFOFUNCTION, onProgress);
    lib().easySetopt(h, CURLOPT_XFERINFODATA, &c.t);
    lib().easySetopt(h, CURLOPT_NOPROGRESS, 0L);
    lib().easySetopt(h, CURLOPT_PRIVATE, &c);
    return true;
}

// Turns the end of a transfer into the call's outcome.
void finish(Call& c, CURLcode rc) {
    Transfer& t = c.t;
    const HttpRequest& req = c.req;
    if (!t.stoppedBySink && !t.callbackFailure && !t.cancelled) {
        // What the last read brought, also when the transfer then failed.
        try {
            deliverBatch(t);
        } catch (const std::exception& e) {
            t.callbackFailure = e.what();
        }
    }

    if (rc == CURLE_OK && !t.headDelivered && t.haveStatus && !t.stoppedBySink && !t.callbackFailure) {
        // A reply without a body: its head has not been handed on yet.
        try {
            deliverHead(t);
        } catch (const std::exception& e) {
            t.callbackFailure = e.what();
        }
    }
    CallOutcome& outcome = c.outcome;
    outcome.gotHead = t.headDelivered;
    if (t.callbackFailure) {
        outcome.status = detail::transportError(req, "reading the reply failed: " + *t.callbackFailure);
    } else if (t.stoppedBySink) {
        // The caller had enough; that is no failure.
    } else if (t.cancelled) {
        outcome.status = detail::transportError(req, "canceled");
    } else if (rc != CURLE_OK) {
        long osErrno = 0;
        lib().easyGetinfo(c.easy.get(), CURLINFO_OS_ERRNO, &osErrno);
        outcome.status = detail::transportError(req, causeOf(rc, osErrno, c.errbuf, t, c.proxy.has_value()));
    } else if (!t.headDelivered) {
        outcome.status = detail::transportError(req, "EOF");
    }
}

}  // namespace

CallOutcome perform(const HttpRequest& req, const HttpSink& sink) {
    Call c(req, sink);
    if (!prepare(c)) return c.outcome;
    finish(c, lib().easyPerform(c.easy.get()));
    return c.outcome;
}

std::vector<CallOutcome> performAll(const std::vector<HttpRequest>& reqs, const std::vector<HttpSink>& sinks) {
    std::vector<std::unique_ptr<Call>> calls;
    calls.reserve(reqs.size());
    for (std::size_t i = 0; i < reqs.size(); ++i) calls.push_back(std::make_unique<Call>(reqs[i], sinks[i]));

    // Every call fails in prepare() when the library cannot be loaded.
    MultiHandle multi(curl::api() ? lib().multiInit() : nullptr);
    std::vector<Call*> added;
    for (auto& c : calls) {
        if (!prepare(*c)) continue;
        if (!multi || lib().multiAddHandle(multi.get(), c->easy.get()) != CURLM_OK) {
            // Without a multi handle the call still runs, on its own.
            finish(*c, lib().easyPerform(c->easy.get()));
            continue;
        }
        added.push_back(c.get());
    }

    // One thread drives every transfer; each keeps its own time limit.
    int running = static_cast<int>(added.size());
    while (running > 0) {
        if (lib().multiPerform(multi.get(), &running) != CURLM_OK) break;
        int left = 0;
        while (CURLMsg* msg = lib().multiInfoRead(multi.get(), &left)) {
            if (msg->msg != CURLMSG_DONE) continue;
            Call* c = nullptr;
            lib().easyGetinfo(msg->easy_handle, CURLINFO_PRIVATE, reinterpret_cast<char**>(&c));
            CURLcode rc = msg->data.result;
            lib().multiRemoveHandle(multi.get(), msg->easy_handle);
            if (c) {
                finish(*c, rc);
                added.erase(std::find(added.begin(), added.end(), c));
            }
        }
        if (running > 0 && lib().multiPoll(multi.get(), nullptr, 0, 1000, nullptr) != CURLM_OK) break;
    }
    // Transfers the multi handle could not finish count as failed.
    for (Call* c : added) {
        lib().multiRemoveHandle(multi.get(), c->easy.get());
        finish(*c, CURLE_RECV_ERROR);
    }

    std::vector<CallOutcome> out;
    out.reserve(calls.size());
    for (auto& c : calls) out.push_back(std::move(c->outcome));
    return out;
}

}  // namespace quva::net
