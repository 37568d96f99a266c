// Blocking HTTP client: libcurl natively, WinHTTP on Windows.
//
// One call sends one request and delivers the reply as it arrives: the status
// line and headers once, then the body piece by piece. A total time limit
// covers connecting, sending, the headers and the body. TLS uses the system's
// certificate store; proxies come from the environment (never for loopback).
//
// Transport errors read like `Get "http://127.0.0.1:1234/v1/models":
// connection refused`: the method, the URL and the cause.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.hpp"

namespace quva::net {

struct Header {
    std::string name;
    std::string value;
};

struct HttpRequest {
    std::string method = "GET";
    std::string url;
    std::vector<Header> headers;
    std::string body;
    // Total limit for the whole exchange; zero means none.
    std::chrono::milliseconds timeout{0};
    bool followRedirects = false;
    // Polled often (at least about once a second, also while the peer is
    // silent); returning true aborts the call with a "canceled" error. It may
    // be called from a thread other than the caller's (read an atomic).
    std::function<bool()> cancelled;
};

struct HttpResponseHead {
    int status = 0;
    std::vector<Header> headers;
    // First value of a header, matched in any letter case; "" when absent.
    std::string header(std::string_view name) const;
    bool has(std::string_view name) const;
};

// Receives the reply. Returning false from either callback stops the
// transfer early (that is not an error of the call).
struct HttpSink {
    std::function<bool(const HttpResponseHead&)> onHead;
    std::function<bool(std::string_view)> onData;
};

struct CallOutcome {
    bool gotHead = false;  // the status line and headers arrived
    Status status;         // the transport error, if any (before or after head)
};

// Sends the request and streams the reply into the sink.
CallOutcome perform(const HttpRequest& req, const HttpSink& sink);

struct HttpResponse {
    HttpResponseHead head;
    std::string body;      // at most maxBody bytes
    bool bodyComplete = false;
};

// Sends the request and collects up to `maxBody` bytes of the body; further
// bytes are not read. An error that strikes after the headers arrived is not
// reported: whatever body was read is returned. The error is returned only
// when no reply came.
Result<HttpResponse> fetch(const HttpRequest& req, std::size_t maxBody);

// Sends every request at once and waits for all of them; each keeps its own
// time limit and sink, and gets the outcome perform() would give it alone.
// `sinks` has one entry per request.
std::vector<CallOutcome> performAll(const std::vector<HttpRequest>& reqs, const std::vector<HttpSink>& sinks);

// fetch() for every request at once.
std::vector<Result<HttpResponse>> fetchAll(const std::vector<HttpRequest>& reqs, std::size_t maxBody);

// Checks, without any network traffic, that the request can be formed at all
// (method, an http or https URL with a host, header names and values without
// line breaks); the error is the one perform() would give for it.
Status validateRequest(const HttpRequest& req);

// "Get", "Post": how error texts name a method.
std::string methodWord(std::string_view method);

// Process-wide set-up of the backend (natively: loading libcurl and
// curl_global_init). The first call of the client does it anyway; calling
// this only moves that cost earlier. Safe to call again and from any thread.
void httpClientInit();

// Shared by the two backends.
namespace detail {

// What a checked request names; `url` is the request URL with its scheme in
// lower case, `host` is in URL form (an IPv6 address keeps its brackets).
struct RequestTarget {
    std::string url;
    bool secure = false;
    std::string host;
    unsigned port = 0;
    std::string pathAndQuery;  // "/" at least
};

// Checks that the request can be formed at all (method, an http or https URL
// with a host, header names and values without line breaks) before any
// network traffic; the error reads like every other error of the client.
Result<RequestTarget> checkRequest(const HttpRequest& req);

// `Get "http://host/path": cause`, with any password in the URL masked.
Error transportError(const HttpRequest& req, std::string_view cause);

}  // namespace detail

}  // namespace quva::net
