// The console service: the route table, the token guard, the loopback Host
// check, the page, the health text and the status object. It keeps no state;
// every status answer runs a fresh scan.
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "build_config.hpp"
#include "common/json.hpp"
#include "common/log.hpp"
#include "common/strings.hpp"
#include "harness/engine.hpp"
#include "harness/probe.hpp"
#include "harness/relay.hpp"
#include "harness/server.hpp"
#include "platform/peer_owner.hpp"

namespace quva::harness {

namespace {

// Every byte is looked at whatever the first difference, so the time taken
// says nothing about how much of a guess was right.
bool tokenMatches(std::string_view given, std::string_view token) {
    if (given.size() != token.size() || token.empty()) return false;
    volatile unsigned char diff = 0;
    for (std::size_t i = 0; i < token.size(); ++i)
        diff = static_cast<unsigned char>(
            diff | (static_cast<unsigned char>(given[i]) ^ static_cast<unsigned char>(token[i])));
    return diff == 0;
}

void refuse(net::ResponseWriter& w) {
    constexpr std::string_view kBody = "forbidden\n";
    w.setHeader("Content-Type", "text/plain; charset=utf-8");
    w.setHeader("X-Content-Type-Options", "nosniff");
    w.writeHead(403, kBody.size());
    w.write(kBody);
}

bool allDigits(std::string_view s) {
    for (char c : s)
        if (c < '0' || c > '9') return false;
    return true;
}

// The host part of a Host header value, without its port; nullopt when the
// value is not of the form host[:port] or [v6]:port.
std::optional<std::string_view> hostWithoutPort(std::string_view v) {
    std::string_view host, rest;
    if (!v.empty() && v.front() == '[') {
        auto close = v.find(']');
        if (close == std::string_view::npos) return std::nullopt;
        host = v.substr(1, close - 1);
        rest = v.substr(close + 1);
    } else {
        auto colon = v.find(':');
        host = v.substr(0, colon);
        rest = colon == std::string_view::npos ? std::string_view{} : v.substr(colon);
    }
    if (!rest.empty() && (rest.front() != ':' || !allDigits(rest.substr(1)))) return std::nullopt;
    return host;
}

// The page's script and style are inline; it talks only to its own origin
// and loads nothing from elsewhere.
constexpr std::string_view kConsolePagePolicy =
    "default-src 'none'; script-src 'unsafe-inline'; style-src 'unsafe-inline'; img-src data:; "
    "connect-src 'self'; base-uri 'none'; form-action 'none'; frame-ancestors 'none'";

void replaceAll(std::string& s, std::string_view from, std::string_view to) {
    std::string out;
    out.reserve(s.size());
    std::size_t pos = 0;
    for (;;) {
        auto hit = s.find(from, pos);
        if (hit == std::string::npos) break;
        out.append(s, pos, hit - pos);
        out.append(to);
        pos = hit + from.size();
    }
    out.append(s, pos, std::string::npos);
    s = std::move(out);
}

}  // namespace

net::Handler Server::auth(net::Handler h) const {
    return [token = token, h = std::move(h)](net::Request& req, net::ResponseWriter& w) {
        if (!tokenMatches(req.header("X-QUVA-Token"), token)) {
            refuse(w);  // the body stays unread
            return;
        }
        h(req, w);
    };
}

bool checkLoopbackHost(net::Request& req, net::ResponseWriter& w) {
    // A page on another site can make its own name resolve to 127.0.0.1 and
    // then read the console (token included) as same-origin; its requests
    // still carry that name in Host, which is how they are told apart.
    const std::string value = req.header("Host");
    auto host = hostWithoutPort(value);
    if (host && (*host == "127.0.0.1" || *host == "::1" || equalFoldAscii(*host, "localhost")))
        return true;
    refuse(w);
    return false;
}

net::ConnectionCheck ownUserOnly() {
    net::ConnectionCheck check;
    check.admit = [](const platform::TcpEndpoint& local, const platform::TcpEndpoint& peer) {
        platform::PeerOwnerAnswer a = platform::findPeerOwner(local, peer);
        if (a.owner == platform::PeerOwner::unknown) {
            static std::once_flag logged;
            std::call_once(logged, [&] {
                logLine("console: cannot tell which user opened a connection (" + a.detail +
                        "); serving it");
            });
            return true;
        }
        // A peer that has already closed its socket cannot read an answer;
        // serving it would only let a request run blind.
        return a.owner == platform::PeerOwner::sameUser;
    };
    check.refuse = [](net::Request&, net::ResponseWriter& w) { refuse(w); };
    return check;
}

void handleHealth(net::Request&, net::ResponseWriter& w) {
    static const std::string kText = std::string(R"({"ok":true,"version":")") + kVersion + "\"}";
    w.setHeader("Content-Type", "application/json");
    w.writeHead(200, kText.size());
    w.write(kText);
}

std::string renderConsolePage(std::string_view token, std::int64_t port) {
    std::string page(consolePageTemplate());
    replaceAll(page, "{{TOKEN}}", token);
    replaceAll(page, "{{PORT}}", std::to_string(port));
    replaceAll(page, "{{VERSION}}", kVersion);
    return page;
}

void Server::handleIndex(net::Request&, net::ResponseWriter& w) const {
    std::string page = renderConsolePage(token, port);
    w.setHeader("Content-Type", "text/html; charset=utf-8");
    w.setHeader("Cache-Control", "no-store");
    // No other site may frame the page and lure a click on Boot or Send; a
    // policy in the page itself cannot forbid framing, so both go as headers.
    w.setHeader("X-Frame-Options", "DENY");
    w.setHeader("Content-Security-Policy", std::string(kConsolePagePolicy));
    w.writeHead(200, page.size());
    w.write(page);
}

bool relayConnected(const Server& s) { return s.relay && s.relay->connected(); }

void Server::handleStatus(net::Request&, net::ResponseWriter& w) const {
    Scan scan = scanEngines();
    json::Writer j;
    j.beginObject();
    j.key("engines");
    writeEngines(j, scan.engines);
    j.key("mode").string("local");
    j.key("pair_code").string(relay ? relay->code : std::string());
    j.key("port").integer(port);
    j.key("portal").string(build::kPortalUrl);
    j.key("relay_connected").boolean(relayConnected(*this));
    j.key("relay_url").string(relay ? relay->url : std::string());
    j.key("version").string(kVersion);
    j.key("warnings").optionalStringList(scan.warnings);
    j.endObject();
    writeJson(w, 200, j.str());
}

void writeJson(net::ResponseWriter& w, int status, std::string_view encoded) {
    std::string body;
    body.reserve(encoded.size() + 1);
    body.append(encoded);
    body.push_back('\n');
    w.setHeader("Content-Type", "application/json");
    w.setHeader("Cache-Control", "no-store");
    w.writeHead(status, body.size());
    w.write(body);  // a client that left is no concern of ours
}

void writeJsonError(net::ResponseWriter& w, int status, std::string_view msg) {
    json::Writer j;
    // Keys ascending, like every reply object of the console API.
    j.beginObject().key("error").string(msg).key("ok").boolean(false).endObject();
    writeJson(w, status, j.str());
}

// `s` is the harness's one record and lives as long as the process; the
// routes refer to it.
net::Router consoleRouter(const Server& s) {
    net::Router r;
    r.add("GET", "/", [&s](net::Request& q, net::ResponseWriter& w) { s.handleIndex(q, w); });
    r.add("GET", "/healthz", handleHealth);
    auto status = [&s](net::Request& q, net::ResponseWriter& w) { s.handleStatus(q, w); };
    r.add("GET", "/api/status", s.auth(status));
    r.add("POST", "/api/scan", s.auth(status));
    r.add("POST", "/api/launch",
          s.auth([&s](net::Request& q, net::ResponseWriter& w) { s.handleLaunch(q, w); }));
    r.add("POST", "/api/chat",
          s.auth([&s](net::Request& q, net::ResponseWriter& w) { s.handleChat(q, w); }));
    return r;
}

}  // namespace quva::harness
