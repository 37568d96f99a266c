// Loopback HTTP/1.1 server: Boost.Beast's parser and serializer over blocking
// sockets, one thread per connection. A deadline-aware read (poll before each
// read) gives the header time limit and the keep-alive idle limit; writes have
// no limit, since replies may stream for a long time. Requests go to a Router
// (net/router.hpp).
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
#include "net/router.hpp"
#include "platform/peer_owner.hpp"  // TcpEndpoint

namespace quva::net {

struct ServerLimits;
struct ConnectionCheck;

// A bound loopback listener.
class Listener {
public:
    Listener();
    ~Listener();
    Listener(Listener&&) noexcept;
    Listener& operator=(Listener&&) noexcept;
    std::uint16_t port() const;

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
    friend Result<Listener> listenTcp(const std::string& host, std::uint16_t port);
    friend Status serve(Listener& l, const Router& router, const ServerLimits& limits,
                        std::function<bool(Request&, ResponseWriter&)> before, ConnectionCheck check);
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
