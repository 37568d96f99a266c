// What a handler sees of a request and its reply, and the router that picks
// the handler. The router mirrors a method-and-path mux: exact
// "METHOD /path" routes, a GET catch-all, HEAD served by GET routes, 405 with
// an "Allow" header, and a 301 to the cleaned path for paths with ".", ".."
// or doubled slashes.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.hpp"

namespace quva::net {

class Request {
public:
    virtual ~Request() = default;
    virtual const std::string& method() const = 0;
    virtual const std::string& path() const = 0;    // without the query
    virtual const std::string& target() const = 0;  // path and query as sent
    // First value of the header, any letter case; "" when absent.
    virtual std::string header(std::string_view name) const = 0;
    virtual bool hasHeader(std::string_view name) const = 0;
    // Reads the body, at most `limit` bytes. `truncated` is set when more
    // was there. A transport failure is an error.
    virtual Result<std::string> readBody(std::size_t limit, bool& truncated) = 0;
};

class ResponseWriter {
public:
    virtual ~ResponseWriter() = default;
    // Replaces any earlier value of that header.
    virtual void setHeader(std::string name, std::string value) = 0;
    // Sends the status line and headers. Without a known length the body
    // goes out chunked. Called at most once; write() calls it with 200.
    virtual void writeHead(int status) = 0;
    virtual void writeHead(int status, std::uint64_t contentLength) = 0;
    // Writes body bytes; false once the client is gone.
    virtual bool write(std::string_view data) = 0;
    // Pushes everything written so far to the client.
    virtual bool flush() = 0;
    // True when the client has hung up (checked without blocking).
    virtual bool clientGone() = 0;
    virtual bool headWritten() const = 0;
    // Ends a reply whose body broke off (its source failed midway): the
    // proper end of the body is never sent and the connection closes, so the
    // client sees an incomplete reply instead of a short one that looks whole.
    virtual void abort() = 0;
};

using Handler = std::function<void(Request&, ResponseWriter&)>;

class Router {
public:
    // `method` is "GET" or "POST"; `path` is exact, except that GET "/"
    // also takes every path that no other GET route takes.
    void add(std::string method, std::string path, Handler h);
    // Dispatches one request (redirects, 405 and HEAD included).
    void serve(Request& req, ResponseWriter& w) const;

private:
    struct Route {
        std::string method;
        std::string path;
        Handler handler;
    };
    std::vector<Route> routes_;
};

// Lexical cleaning of a URL path as used for the redirect: collapses doubled
// slashes, drops "." segments, resolves "..", keeps a trailing slash.
std::string cleanUrlPath(std::string_view p);

}  // namespace quva::net
