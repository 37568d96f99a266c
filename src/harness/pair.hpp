// The relay pairing link: one outbound WebSocket connection to the relay
// service, identified by a six-character pairing code.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "common/result.hpp"

namespace quva {

namespace net {
class WsConnection;
}

struct relayConn {
    std::string url;   // as configured
    std::string code;  // upper case, fixed for the life of the process
    mutable std::mutex mu;                     // guards conn, serialises writes
    std::shared_ptr<net::WsConnection> conn;  // null while the link is down

    // Connect, read and reconnect until `stop` is raised while dialling or
    // waiting: back-off 1, 2, 4 ... 32 s after failed dials, a 1 s pause
    // after a dropped connection. Each message goes to `onMessage` on this
    // task, one after another.
    void run(const std::function<bool()>& stop, const std::function<void(std::string_view)>& onMessage);

    // Writes one text message holding the encoded JSON; "relay not connected"
    // without a connection. A write that fails or stalls past its limit
    // drops the connection.
    Status send(const std::string& encoded);
};

// Six characters from "ABCDEFGHJKLMNPQRSTUVWXYZ23456789", one uniform draw
// per character from the system's cryptographic random source.
std::string randomPairCode();

// The link for a URL and code; an empty code is generated. Nothing is dialled.
std::shared_ptr<relayConn> newRelay(const std::string& url, const std::string& code);

// The connection URL: url without trailing "/", then "?role=engine&code=".
std::string relayDialURL(const relayConn& r);

struct server;
// Starts the link's connect-and-read loop on a task of its own (when the
// server has a relay link).
void startRelay(const server& s);

}  // namespace quva
