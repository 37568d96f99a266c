// The harness's one shared record and the console service built on it.
// `Server` is filled at start-up and read without locks afterwards; the relay
// link guards its own changing state.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "build_config.hpp"
#include "net/http_server.hpp"

// Generated at build time from console.html; the embedding step defines it
// in the top namespace.
namespace quva {
std::string_view consolePageTemplate();
}

namespace quva::harness {

inline constexpr const char* kVersion = build::kVersion;

class RelayConnection;
struct ChatRequest;

struct Server {
    std::string token;
    std::int64_t port = 0;
    std::shared_ptr<RelayConnection> relay;  // absent when relay-url is empty

    // Console service.
    net::Handler auth(net::Handler h) const;
    void handleIndex(net::Request& req, net::ResponseWriter& w) const;
    void handleStatus(net::Request& req, net::ResponseWriter& w) const;
    void handleLaunch(net::Request& req, net::ResponseWriter& w) const;
    void handleChat(net::Request& req, net::ResponseWriter& w) const;

    // Relay callbacks.
    void onRelayMessage(std::string_view payload) const;
    // One relay chat, answered with exactly one "answer" or "error" message.
    void relayChat(const std::string& id, ChatRequest chat) const;
};

void handleHealth(net::Request& req, net::ResponseWriter& w);

// The six console routes on one router.
net::Router consoleRouter(const Server& s);

// Refuses, with 403, requests whose Host does not name a loopback host
// (DNS rebinding); true when the request may go on.
bool checkLoopbackHost(net::Request& req, net::ResponseWriter& w);

// Serves only connections opened by a process of our own operating-system
// user: 127.0.0.1 is open to every account of the machine, and the page
// hands out the token. Others get the guard's 403 on whatever they ask.
// Where the owner cannot be found at all, the connection is served (and
// that is logged once), so the console never locks its own user out.
net::ConnectionCheck ownUserOnly();

// Writes `encoded` (compact JSON) and a newline with the JSON reply headers.
void writeJson(net::ResponseWriter& w, int status, std::string_view encoded);
// {"ok":false,"error":msg}
void writeJsonError(net::ResponseWriter& w, int status, std::string_view msg);

bool relayConnected(const Server& s);

// The console page text with its placeholders filled.
std::string renderConsolePage(std::string_view token, std::int64_t port);
using quva::consolePageTemplate;

}  // namespace quva::harness
