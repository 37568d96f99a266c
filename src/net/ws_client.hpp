// Blocking WebSocket client (RFC 6455) for the relay link: Boost.Beast over
// Asio natively (OpenSSL for wss), the WinHTTP WebSocket API on Windows.
//
// dialWebSocket makes one connection: ws or wss URL, extra handshake headers,
// environment proxy (HTTP CONNECT tunnel), one time limit for the whole
// opening handshake, and a stop signal that abandons it. No subprotocol and
// no compression are offered.
//
// A connection is meant for one reader thread and one writer at a time, which
// may run at once; close() may be called from any thread at any time.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.hpp"
#include "net/http_client.hpp"

namespace quva::net {

struct WsDialOptions {
    std::string url;              // ws:// or wss://
    std::vector<Header> headers;  // added to the opening handshake (e.g. Origin)
    // DNS, connect, proxy CONNECT, TLS and the upgrade together.
    std::chrono::milliseconds handshakeTimeout{45000};
    // A bigger incoming message fails the read; it is never buffered whole.
    std::size_t maxMessageBytes = std::size_t{16} << 20;
    // A write that takes longer breaks the connection: a peer that stops
    // reading must not hold the writer (and the link's lock) for ever.
    std::chrono::milliseconds writeTimeout{30000};
    // Polled while dialling; returning true abandons the dial ("canceled").
    std::function<bool()> stop;
};

class WsConnection {
public:
    virtual ~WsConnection() = default;
    WsConnection() = default;
    WsConnection(const WsConnection&) = delete;
    WsConnection& operator=(const WsConnection&) = delete;

    // Blocks until one whole data message (text or binary) arrives and gives
    // its payload. Protocol pings are answered meanwhile. Fails once the
    // connection fails, the peer closes it, close() is called, or a message
    // exceeds the size limit; every later call fails too.
    virtual Result<std::string> read() = 0;

    // Writes one whole text message. Fails when it does not finish within the
    // write time limit; the connection is then closed and counts as broken.
    virtual Status writeText(std::string_view text) = 0;

    // Drops the network connection at once, without a closing handshake, and
    // makes a blocked read() or writeText() on other threads return an error.
    virtual void close() = 0;
};

Result<std::shared_ptr<WsConnection>> dialWebSocket(const WsDialOptions& opts);

// The parts of a ws/wss URL that a dial needs.
struct WsUrl {
    bool secure = false;       // wss
    std::string host;          // decoded, IPv6 without brackets (for DNS, SNI, certificates)
    std::string hostLiteral;   // as written, IPv6 in brackets (for Host and CONNECT)
    std::uint16_t port = 0;    // explicit or the scheme's default
    std::string hostHeader;    // hostLiteral, plus ":port" when the URL names one
    std::string target;        // path and query as given; "/" when the path is empty
};

// Accepts the schemes ws and wss in any letter case; anything else is an
// error such as `unsupported scheme "http"`.
Result<WsUrl> parseWsUrl(std::string_view url);

// An HTTP proxy to tunnel through with CONNECT.
struct WsProxy {
    std::string host;         // decoded, IPv6 without brackets
    std::string hostLiteral;  // as written
    std::uint16_t port = 80;
    std::string user;         // decoded credentials from the proxy URL, if any
    std::string password;
    bool hasCredentials = false;
};

// Reads a proxy URL as proxyFor gives it ("http://[user:pass@]host[:port]").
// Only HTTP proxies are supported; other schemes are an error.
Result<WsProxy> parseWsProxy(std::string_view url);

}  // namespace quva::net
