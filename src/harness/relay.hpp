// The relay pairing link: one outbound WebSocket connection to the relay
// service, identified by a six-character pairing code.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/json.hpp"
#include "common/result.hpp"

namespace quva::net {
class WsConnection;
}

namespace quva::harness {

// The link to the relay. Its connection changes under the reader's feet
// (dropped, redialled), so it is reached only through these methods, which
// hold the link's own lock; nobody outside locks it.
class RelayConnection {
public:
    // Set before the link starts and never changed afterwards.
    std::string url;   // as configured
    std::string code;  // upper case, fixed for the life of the process

    // True while a connection is up.
    bool connected() const;

    // Connect, read and reconnect until `stop` is raised while dialling or
    // waiting: back-off 1, 2, 4 ... 32 s after failed dials, a 1 s pause
    // after a dropped connection. Each message goes to `onMessage` on this
    // task, one after another.
    void run(const std::function<bool()>& stop, const std::function<void(std::string_view)>& onMessage);

    // Writes one text message holding the encoded JSON, one writer at a
    // time; "relay not connected" without a connection. A write that fails
    // (a stall past the connection's write limit included) clears and closes
    // the connection, so nobody waits on it again; the reader then redials.
    Status send(const std::string& encoded);

    // Makes a freshly opened connection the link's current one.
    void attach(std::shared_ptr<net::WsConnection> c);

    // Closes and forgets the current connection, if any.
    void drop();

private:
    // Forgets `c` if it is still the current connection (a failed write may
    // already have replaced or cleared it).
    void forget(const std::shared_ptr<net::WsConnection>& c);

    mutable std::mutex mu_;                    // guards conn_, serialises writes
    std::shared_ptr<net::WsConnection> conn_;  // null while the link is down
};

// One message from the relay. Listed keys only; the rest are ignored.
struct RelayRequest {
    std::string type;      // "ping", "models" or "chat", compared exactly
    std::string id;        // copied into the reply
    std::string engineId;  // chat: empty means the first running engine
    std::string model;     // chat: empty means the engine's first model
    std::optional<std::vector<json::StringMap>> messages;  // chat: absent is sent as null
};

// Reads a relay message (text and binary alike). Nothing when it must be
// dropped: not one JSON object, or a listed key holding another type.
std::optional<RelayRequest> parseRelayRequest(std::string_view payload);

// The reply text of a single (non-streamed) engine chat answer: "content" of
// the first element of "choices" (empty without choices), read from the first
// JSON value of the body. Otherwise the JSON reader's error.
Result<std::string> relayReplyText(std::string_view body);

// The wait, in seconds, after the next failed dial: doubled while it is below
// 30, so 1, 2, 4, 8, 16, 32, 32 ...
unsigned nextRetryDelay(unsigned seconds);

// Six characters from "ABCDEFGHJKLMNPQRSTUVWXYZ23456789", one uniform draw
// per character from the system's cryptographic random source.
std::string randomPairCode();

// The link for a URL and code; an empty code is generated. Nothing is dialled.
std::shared_ptr<RelayConnection> newRelay(const std::string& url, const std::string& code);

// The connection URL: url without trailing "/", then "?role=engine&code=".
std::string relayDialUrl(const RelayConnection& r);

struct Server;
// Starts the link's connect-and-read loop on a task of its own (when the
// server has a relay link).
void startRelay(const Server& s);

}  // namespace quva::harness
