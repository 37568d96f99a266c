// Loopback HTTP/1.1 server: Boost.Beast's parser and serializer over blocking
// sockets, one thread per connection. A deadline-aware read (poll before each
// read) gives the header time limit and the keep-alive idle limit; writes have
// no limit, since replies may stream for a long time.
//
// The router mirrors a method-and-path mux: exact "METHOD /path" routes, a
// GET catch-all, HEAD served by GET routes, 405 with an "Allow" header, and a
// 301 to the cleaned path for paths with ".", ".." or doubled slashes.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.hpp"
#include "net/http_client.hpp"  // Header
#include "platform/peer_owner.hpp"  // TcpEndpoint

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

// Lexical path cleaning as used for the redirect: collapses doubled slashes,
// drops "." segments, resolves "..", keeps a trailing slash.
std::string cleanPath(std::string_view p);

// A bound loopback listener.
class Listener {
public:
    Listener();
    ~Listener();
    Listener(Listener&&) noexcept;
    Listener& operator=(Listener&&) noexcept;
    std::uint16_t port() const;
    struct Impl;
    Impl* impl() const { return impl_.get(); }

private:
    std::unique_ptr<Impl> impl_;
    friend Result<Listener> listenTcp(const std::string& host, std::uint16_t port);
};

// Binds and listens on host:port (port 0: the system chooses).
Result<Listener> listenTcp(const std::string& host, std::uint16_t port);

struct ServerLimits {
    std::chrono::milliseconds headerTimeout{10'000};
    std::chrono::milliseconds idleTimeout{120'000};
    std::size_t maxHeaderBytes = 1 << 20;
};

// Decides, once per connection, whether it is served at all. `admit` runs
// on the connection's own thread before its first request is read. A
// refused connection gets its first request answered by `refuse` (a bare
// 403 without it) and is then closed; no route ever runs for it.
struct ConnectionCheck {
    std::function<bool(const platform::TcpEndpoint& local, const platform::TcpEndpoint& peer)> admit;
    Handler refuse;
};

// Accepts and serves until the listener fails for good; gives that error.
// Runs the handler on a thread per connection. `before`, when set, sees
// every request first and may answer it itself (returning false).
Status serve(Listener& l, const Router& router, const ServerLimits& limits,
             std::function<bool(Request&, ResponseWriter&)> before = {},
             ConnectionCheck check = {});

}  // namespace quva::net
